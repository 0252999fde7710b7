import { useEffect, useRef, useState } from "react";
import { ChevronDown, LogIn, LogOut, RefreshCw, UserRound } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { pushToast } from "../../ui/toasts";
import { useAuthStatus, useLogout, useRefreshSession } from "./api";
import { Avatar } from "./Avatar";
import "./account.css";

// Who is signed in, in the title bar: the nickname and picture, the kind of
// account, the Microsoft account's state; refresh, the profile, sign-out.
// onOpen(areaId): "account" for the profile, "signin" for the sign-in page.
export function AccountMenu({ onOpen }: { onOpen: (area: "account" | "signin") => void }) {
  const status = useAuthStatus();
  const refresh = useRefreshSession();
  const logout = useLogout();
  const [open, setOpen] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    const esc = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", away);
    document.addEventListener("keydown", esc);
    return () => {
      document.removeEventListener("mousedown", away);
      document.removeEventListener("keydown", esc);
    };
  }, [open]);

  const s = status.data;
  if (!s) return null;
  if (!s.authorized)
    return (
      <div className="account-menu">
        <Button variant="ghost" icon={LogIn} onClick={() => onOpen("signin")} data-testid="account-menu-signin">
          {ru.account.signInButton}
        </Button>
      </div>
    );
  const name = s.username || s.login || "";
  const kind = s.officialAuthorized || s.officialNeedsReauth ? ru.account.menu.kindMicrosoft : ru.account.menu.kindMaker;
  const official = s.officialAuthorized
    ? ru.account.menu.officialOk(s.officialUsername ?? "")
    : s.officialNeedsReauth
      ? ru.account.menu.officialReauth
      : ru.account.menu.officialNone;

  return (
    <div className="account-menu" ref={root}>
      <button
        type="button"
        className="account-menu__trigger"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={`${ru.account.menu.open}: ${name}`}
        onClick={() => setOpen((o) => !o)}
        data-testid="account-menu"
        data-login={s.login ?? ""}
      >
        <Avatar src={s.avatar} name={name} size={24} testId="account-menu-avatar" />
        <span className="account-menu__name" data-testid="account-menu-name">
          {name}
        </span>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open && (
        <div className="account-menu__popup" role="menu" data-testid="account-menu-popup">
          <div className="account-menu__who">
            <Avatar src={s.avatar} name={name} size={44} />
            <div>
              <div className="account-menu__nick">{name}</div>
              {s.login && s.login !== name && <div className="account-menu__muted">{s.login}</div>}
              <div className="account-menu__muted" data-testid="account-menu-kind">
                {kind}
              </div>
            </div>
          </div>
          <div
            className={`account-menu__official${s.officialNeedsReauth ? " account-menu__official--warn" : ""}`}
            data-testid="account-menu-official"
            data-state={s.officialAuthorized ? "ok" : s.officialNeedsReauth ? "reauth" : "none"}
            title={s.officialError}
          >
            {official}
          </div>
          {s.offlineMode && <div className="account-menu__muted">{ru.account.menu.offline}</div>}
          <div className="account-menu__items">
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setOpen(false);
                onOpen("account");
              }}
              data-testid="account-menu-profile"
            >
              <UserRound size={16} aria-hidden="true" /> {ru.account.menu.profile}
            </button>
            <button
              type="button"
              role="menuitem"
              disabled={refresh.isPending}
              onClick={() =>
                refresh.mutate(undefined, {
                  onSuccess: (r) => pushToast(r.ok ? "success" : "error", r.ok ? ru.account.menu.refreshed : r.message || ru.account.errors.failed),
                  onError: (e) => pushToast("error", errorText(e)),
                })
              }
              data-testid="account-menu-refresh"
            >
              <RefreshCw size={16} aria-hidden="true" className={refresh.isPending ? "kx-spin" : undefined} /> {ru.account.menu.refresh}
            </button>
            <button
              type="button"
              role="menuitem"
              className="account-menu__danger"
              onClick={() => {
                setOpen(false);
                setConfirm(true);
              }}
              data-testid="account-menu-signout"
            >
              <LogOut size={16} aria-hidden="true" /> {ru.account.menu.signOut}
            </button>
          </div>
        </div>
      )}
      {confirm && (
        <Dialog
          title={ru.account.menu.signOutTitle}
          onClose={() => setConfirm(false)}
          closeLabel={ru.app.close}
          testId="account-signout-dialog"
          footer={
            <>
              <Button onClick={() => setConfirm(false)}>{ru.app.cancel}</Button>
              <Button
                variant="danger"
                icon={LogOut}
                busy={logout.isPending}
                onClick={() =>
                  logout.mutate(undefined, {
                    onSuccess: () => setConfirm(false),
                    onError: (e) => pushToast("error", errorText(e)),
                  })
                }
                data-testid="account-signout-confirm"
              >
                {ru.account.menu.signOutConfirm}
              </Button>
            </>
          }
        >
          <p className="account-menu__signout-text">{ru.account.menu.signOutText}</p>
        </Dialog>
      )}
    </div>
  );
}
