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


# The tree tells no event every window sends once its page is laid out; it
# is read again each 50 ms until the deadline.
while time.monotonic() < deadline:
    r = box()
    if r is not None:
        print(r.x, r.y, r.width, r.height)
        sys.exit(0)
    time.sleep(0.05)
sys.exit(f"no button {name!r} in a window titled {title!r} within 40 s (last read: {last})")
