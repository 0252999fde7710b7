#!/bin/sh
# After the launcher's files came or went: the desktop's index of which
# program opens "kestrova" links, and the icon cache of the hicolor theme.
# A system without the tools has no cache to refresh.
set -e
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q /usr/share/applications || true
fi
if [ -d /usr/share/icons/hicolor ] && command -v gtk-update-icon-cache >/dev/null 2>&1; then
  gtk-update-icon-cache -q -t -f /usr/share/icons/hicolor || true
fi
exit 0
