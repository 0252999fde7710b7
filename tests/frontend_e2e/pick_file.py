# Answers the launcher's GTK file dialog as the player does: the file's
# path typed into the location entry, then the accept button pressed once
# the chooser has looked the file up (a Return before that is dropped, so
# the button's state in the accessibility tree is what is waited for).
# Usage: pick_file.py <part of the dialog's title> <absolute path>
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

title, path = sys.argv[1], sys.argv[2]
deadline = time.monotonic() + 60


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from walk(node.get_child_at_index(i), depth + 1)


def until(what, find):
    # The tree has no event for a button's sensitivity that every GTK
    # sends; its state is read again each 50 ms until the deadline.
    while time.monotonic() < deadline:
        found = find()
        if found is not None:
            return found
        time.sleep(0.05)
    sys.exit(f"file dialog: {what} did not come within 60 s")


def dialog():
    desk = Atspi.get_desktop(0)
    for a in range(desk.get_child_count()):
        app = desk.get_child_at_index(a)
        for w in range(app.get_child_count() if app else 0):
            win = app.get_child_at_index(w)
            if win is not None and title in (win.get_name() or ""):
                return win
    return None


def accept(win):
    for n in walk(win):
        if n.get_role() == Atspi.Role.PUSH_BUTTON and (n.get_name() or "").replace("_", "") in ("Open", "Открыть"):
            return n
    return None


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout


win = until("the dialog", dialog)
xid = xdotool("search", "--sync", "--onlyvisible", "--name", title).split()[0]
xdotool("windowfocus", "--sync", xid)
xdotool("key", "--clearmodifiers", "ctrl+l")
xdotool("type", "--delay", "5", path)
button = until("the accept button", lambda: accept(win))
until("the accept button to be enabled",
      lambda: True if button.get_state_set().contains(Atspi.StateType.SENSITIVE) else None)
Atspi.Action.do_action(button, 0)
until("the dialog's end", lambda: None if dialog() is not None else True)
