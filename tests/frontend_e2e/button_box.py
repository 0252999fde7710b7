# Where a button of a window is on the screen, from the accessibility
# tree: the window is the one whose title holds the given part, the button
# the one with that name; prints "x y width height". A page test points at
# its middle as the player's pointer does, wherever the window's layout
# puts it.
# Usage: button_box.py <part of the window's title> <the button's name>
import sys
import time

from atspi_tree import Atspi, GLib, walk, windows

title, name = sys.argv[1], sys.argv[2]
# Short of the test's own limit on the helper (60 s) by more than its
# start and one call into the tree take (10 s at most, see atspi_tree), so
# a helper that finds nothing says what it read instead of being killed
# without a word.
deadline = time.monotonic() + 40


# What the last read found, for the message of a helper that found
# nothing: a window, the buttons in it, a call the tree did not answer.
last = {"windows": 0, "buttons": [], "error": "none"}


def box():
    seen = {"windows": 0, "buttons": [], "error": "none"}
    try:
        for win in windows(title):
            seen["windows"] += 1
            for n in walk(win):
                if n.get_role() == Atspi.Role.PUSH_BUTTON:
                    seen["buttons"].append(n.get_name() or "")
                    if (n.get_name() or "").strip() == name:
                        r = Atspi.Component.get_extents(n, Atspi.CoordType.SCREEN)
                        if r.width > 0 and r.height > 0:
                            return r
    except GLib.GError as e:
        # The window went away as it was read.
        seen["error"] = e.message
    last.update(seen)
    return None


# Read once the tree's events are listened to, and again after each change
# it tells of (a window, a node, a state, a name, a document loaded), until
# the button is there or the deadline passes. A read waits for no timer: a
# loaded machine's late layout is read as soon as it is told, and a quiet
# tree is not read at all.
loop = GLib.MainLoop()
found = []
queued = [False]


def read():
    queued[0] = False
    r = box()
    if r is not None:
        found.append(r)
        loop.quit()
    return False


def changed(_event):
    # Changes come in bursts (a page laid out tells of each node): one read
    # for the burst, after the events already queued.
    if not queued[0]:
        queued[0] = True
        GLib.idle_add(read, priority=GLib.PRIORITY_LOW)


listener = Atspi.EventListener.new(changed)
for kind in ("window:", "object:children-changed", "object:state-changed", "object:property-change",
             "object:bounds-changed", "document:"):
    listener.register(kind)
changed(None)


def expired():
    loop.quit()
    return False


GLib.timeout_add(max(0, int((deadline - time.monotonic()) * 1000)), expired)
loop.run()
if found:
    r = found[0]
    print(r.x, r.y, r.width, r.height)
    sys.exit(0)
sys.exit(f"no button {name!r} in a window titled {title!r} within 40 s (last read: {last})")
