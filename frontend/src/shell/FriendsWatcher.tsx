// The main window's part of friends: while signed in, the live link runs
// on every page, so presence stays current in chats and lists, and an
// invitation to play is heard wherever the player is.
import { useAuthStatus } from "../areas/account/api";
import { useLiveFriends } from "../areas/friends/api";

function Following() {
  useLiveFriends({ showsInvites: false });
  return null;
}

export function FriendsWatcher() {
  return useAuthStatus().data?.authorized === true ? <Following /> : null;
}
