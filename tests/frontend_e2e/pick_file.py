# Answers the launcher's GTK file dialog as the player does: the file's
# path typed into the location entry, then the accept button pressed once
# the chooser has looked the file up (a Return before that is dropped, so
# the button's state in the accessibility tree is what is waited for).
# Usage: pick_file.py <part of the dialog's title> <absolute path>; with
# KX_DIALOG_SHOT=<file.png> a dialog that does not go as expected is saved
# as a picture of the whole screen.
import os
import subprocess
import sys
import time

from atspi_tree import Atspi, GLib, walk, windows

title, path = sys.argv[1], sys.argv[2]
deadline = time.monotonic() + 60


def until(what, find):
    # The tree has no event for a button's sensitivity that every GTK
    # sends; its state is read again each 50 ms until the deadline.
    while time.monotonic() < deadline:
        # A node read as it goes away is one that is not there yet.
        try:
            found = find()
        except GLib.GError:
            found = None
        if found is not None:
            return found
        time.sleep(0.05)
    shot = os.environ.get("KX_DIALOG_SHOT")
    if shot:
        subprocess.run(["import", "-window", "root", shot], check=False)
    sys.exit(f"file dialog: {what} did not come within 60 s")


def dialog():
    return next(windows(title), None)


def accept(win):
    for n in walk(win):
        if n.get_role() == Atspi.Role.PUSH_BUTTON and (n.get_name() or "").replace("_", "") in ("Open", "Открыть"):
            return n
    return None


def location(win):
    for n in walk(win):
        st = n.get_state_set()
        if n.get_role() == Atspi.Role.TEXT and st.contains(Atspi.StateType.EDITABLE) and st.contains(Atspi.StateType.FOCUSED):
            return n
    return None


def text_of(n):
    return Atspi.Text.get_text(n, 0, Atspi.Text.get_character_count(n))


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout


def dialog_xid():
    # A window that goes away while the search walks the tree (a web
    # process's, a tooltip's) is an X error that ends xdotool with status 1
    # before it has looked at the rest; such a search has not found the
    # dialog yet, and another walk of the tree is made.
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], capture_output=True, text=True)
    ids = r.stdout.split()
    return ids[0] if ids else None


win = until("the dialog", dialog)
xid = until("the dialog's X window", dialog_xid)
xdotool("windowfocus", "--sync", xid)
xdotool("key", "--clearmodifiers", "ctrl+l")
# The location entry shows up and takes the focus a moment after the key;
# letters typed before that go to the list's search instead.
box = until("the location entry", lambda: location(win))
xdotool("type", "--delay", "5", path)
until("the typed path", lambda: True if text_of(box) == path else None)
button = until("the accept button", lambda: accept(win))
until("the accept button to be enabled",
      lambda: True if button.get_state_set().contains(Atspi.StateType.SENSITIVE) else None)
Atspi.Action.do_action(button, 0)
until("the dialog's end", lambda: None if dialog() is not None else True)
