// The wallet and the services bought with it: top-up and history, ad
// slots for the player's servers, and the conversation with support.
import { useEffect, useState } from "react";
import { Headphones, Megaphone, Wallet } from "lucide-react";
import { ru } from "../../i18n/ru";
import type { AreaProps } from "../../ui/area";
import { AdsTab } from "./AdsTab";
import { SupportTab } from "./SupportTab";
import { WalletTab } from "./WalletTab";
import "./commerce.css";

const t = ru.commerce;
type Tab = "wallet" | "ads" | "support";

export default function CommercePage({ intent, onIntentHandled }: AreaProps) {
  const [tab, setTab] = useState<Tab>("wallet");
  const [topup, setTopup] = useState(false);
  useEffect(() => {
    if (!intent) return;
    if (intent.kind === "topup") {
      setTab("wallet");
      setTopup(true);
    } else if (intent.kind === "ads" || intent.kind === "support" || intent.kind === "wallet") setTab(intent.kind);
    onIntentHandled();
  }, [intent, onIntentHandled]);
  const tabs: { id: Tab; label: string; icon: typeof Wallet }[] = [
    { id: "wallet", label: t.wallet, icon: Wallet },
    { id: "ads", label: t.ads, icon: Megaphone },
    { id: "support", label: t.support, icon: Headphones },
  ];
  return (
    <div className="commerce-area" data-testid="commerce-page" data-tab={tab}>
      <header className="commerce-head">
        <h1 className="commerce-title">{ru.nav.commerce}</h1>
        <div className="commerce-switch" role="tablist" aria-label={ru.nav.commerce}>
          {tabs.map(({ id, label, icon: Icon }) => (
            <button key={id} type="button" role="tab" aria-selected={tab === id} className={`commerce-switch__opt${tab === id ? " commerce-switch__opt--on" : ""}`} onClick={() => setTab(id)} data-testid={`commerce-tab-${id}`}>
              <Icon size={16} aria-hidden="true" /> {label}
            </button>
          ))}
        </div>
      </header>
      <div className="commerce-body">
        {tab === "wallet" && <WalletTab openTopup={topup} onTopupShown={() => setTopup(false)} />}
        {tab === "ads" && <AdsTab />}
        {tab === "support" && <SupportTab />}
      </div>
    </div>
  );
}
