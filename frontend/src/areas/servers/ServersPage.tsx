// The servers area: the public catalog and the player's hosted servers.
import { useEffect, useState } from "react";
import { Globe, HardDrive } from "lucide-react";
import { ru } from "../../i18n/ru";
import type { AreaProps } from "../../ui/area";
import { pushToast } from "../../ui/toasts";
import { CatalogView } from "./CatalogView";
import { HostingView } from "./HostingView";
import "./servers.css";

const t = ru.servers;
type Tab = "catalog" | "hosting";

export default function ServersPage({ intent, onIntentHandled, navigate }: AreaProps) {
  const [tab, setTab] = useState<Tab>("catalog");
  const [server, setServer] = useState<number | null>(null);
  const [hosted, setHosted] = useState<string | null>(null);

  useEffect(() => {
    if (!intent) return;
    if (intent.kind === "server" && typeof intent.data === "string" && /^\d+$/.test(intent.data)) {
      setTab("catalog");
      setServer(Number(intent.data));
    } else if (intent.kind === "hosting") {
      setTab("hosting");
      setHosted(typeof intent.data === "string" && intent.data ? intent.data : null);
    }
    onIntentHandled();
  }, [intent, onIntentHandled]);

  const join = (address: string) => {
    void navigator.clipboard?.writeText(address).catch(() => undefined);
    pushToast("info", t.joinHint(address));
    navigate("library", { kind: "join", data: address });
  };

  return (
    <div className="servers-area" data-testid="servers-page" data-tab={tab}>
      <header className="servers-head">
        <h1 className="servers-title">{ru.nav.servers}</h1>
        <div className="servers-switch" role="tablist" aria-label={ru.nav.servers}>
          <button type="button" role="tab" aria-selected={tab === "catalog"} className={`servers-switch__opt${tab === "catalog" ? " servers-switch__opt--on" : ""}`} onClick={() => setTab("catalog")} data-testid="servers-tab-catalog">
            <Globe size={16} aria-hidden="true" /> {t.catalog}
          </button>
          <button type="button" role="tab" aria-selected={tab === "hosting"} className={`servers-switch__opt${tab === "hosting" ? " servers-switch__opt--on" : ""}`} onClick={() => setTab("hosting")} data-testid="servers-tab-hosting">
            <HardDrive size={16} aria-hidden="true" /> {t.hosting}
          </button>
        </div>
      </header>
      <div className="servers-body">
        {tab === "catalog" ? (
          <CatalogView openId={server} onOpen={setServer} onJoin={join} />
        ) : (
          <HostingView openUuid={hosted} onOpen={setHosted} onTopUp={() => navigate("commerce", { kind: "topup" })} />
        )}
      </div>
    </div>
  );
}
