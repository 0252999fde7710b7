# The desktop's accessibility tree as the page tests' display helpers read
# it: the top-level windows by their title, and what lies under a node.
import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# A call into the tree waits 10 s from the first: the default, 800 ms once
# the tree has known an application for 15 s, is shorter than a loaded
# machine's answer, and each call that ran out begins a read again.
Atspi.set_timeout(10000, -1)


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    # A dialog fills and empties its views as it goes (a folder's files
    # read in): a node that went away while it was read is not there, and
    # the callers read the tree again until what they look for shows.
    try:
        children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
    except GLib.GError:
        return
    for child in children:
        yield from walk(child, depth + 1)


def windows(title):
    """The top-level windows whose title holds title, as they are now."""
    desk = Atspi.get_desktop(0)
    for a in range(desk.get_child_count()):
        # A window going away as it is read (a dialog at its end) is one
        # that is not there.
        try:
            app = desk.get_child_at_index(a)
            tops = [app.get_child_at_index(w) for w in range(app.get_child_count() if app else 0)]
            found = [w for w in tops if w is not None and title in (w.get_name() or "")]
        except GLib.GError:
            continue
        yield from found
