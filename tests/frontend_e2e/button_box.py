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
deadline = time.monotonic() + 60


def box():
    try:
        for win in windows(title):
            for n in walk(win):
                if n.get_role() == Atspi.Role.PUSH_BUTTON and (n.get_name() or "").strip() == name:
                    r = Atspi.Component.get_extents(n, Atspi.CoordType.SCREEN)
                    if r.width > 0 and r.height > 0:
                        return r
    except GLib.GError:
        # The window went away as it was read.
        pass
    return None


# The tree tells no event every window sends once its page is laid out; it
# is read again each 50 ms until the deadline.
while time.monotonic() < deadline:
    r = box()
    if r is not None:
        print(r.x, r.y, r.width, r.height)
        sys.exit(0)
    time.sleep(0.05)
sys.exit(f"no button {name!r} in a window titled {title!r} within 60 s")
