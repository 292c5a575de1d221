import { useEffect, useState, type ReactNode } from "react";
import type { AppError, Overview } from "../types";
import { displayValue, ErrorBanner } from "./common";
import { ChevronLeftIcon } from "./icons";

interface Props {
  overview: Overview;
  autostart: boolean | null;
  busy: boolean;
  error: AppError | null;
  onBack: () => void;
  onLogout: () => void;
  onApplyKillSwitch: (enabled: boolean, allowLan: boolean) => void;
  onSetAutostart: (enabled: boolean) => void;
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="setting-row">
      <span className="setting-label">{label}</span>
      {children}
    </div>
  );
}

function Section({ label, children }: { label: string; children: ReactNode }) {
  return (
    <section className="settings-section">
      <h3 className="section-label">{label}</h3>
      <div className="settings-card">{children}</div>
    </section>
  );
}

function ValueRow({ label, value }: { label: string; value: string | null | undefined }) {
  return (
    <Row label={label}>
      <span className="setting-value">{displayValue(value)}</span>
    </Row>
  );
}

function Toggle(props: { label: string; checked: boolean; disabled: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="toggle-wrap">
      <input
        type="checkbox"
        className="toggle"
        aria-label={props.label}
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.checked)}
      />
    </label>
  );
}

export function SettingsScreen(props: Props) {
  const { overview, autostart, busy, error, onBack, onLogout, onApplyKillSwitch, onSetAutostart } = props;
  const { enabled, allowLan } = overview.killSwitch;
  const [killSwitch, setKillSwitch] = useState(enabled);
  const [lan, setLan] = useState(allowLan);

  // The toggles move as soon as they are used; they follow the daemon again
  // when its values change and whenever an action has ended, so a failed
  // apply never leaves them showing a protection that is not in force.
  useEffect(() => {
    if (busy) return;
    setKillSwitch(enabled);
    setLan(allowLan);
  }, [enabled, allowLan, busy]);

  const changeKillSwitch = (on: boolean) => {
    setKillSwitch(on);
    onApplyKillSwitch(on, on ? lan : false);
  };
  const changeLan = (on: boolean) => {
    setLan(on);
    onApplyKillSwitch(killSwitch, on);
  };

  const { account } = overview;
  return (
    <div className="screen">
      <header className="app-header">
        <button type="button" className="btn-icon" aria-label="Back" onClick={() => onBack()}>
          <ChevronLeftIcon />
        </button>
        <span className="header-title">Settings</span>
        <div className="header-spacer" />
      </header>
      <ErrorBanner error={error} />
      <div className="settings-content">
        <Section label="Account">
          <ValueRow label="Username" value={overview.auth.username} />
          {account && (
            <>
              <ValueRow label="Email" value={account.email} />
              <ValueRow label="Plan" value={account.subscriptionPlan} />
              <ValueRow label="Status" value={account.subscriptionStatus} />
            </>
          )}
        </Section>
        <Section label="VPN">
          <Row label="Kill Switch">
            <Toggle label="Kill Switch" checked={killSwitch} disabled={busy} onChange={changeKillSwitch} />
          </Row>
          <Row label="Allow LAN">
            <Toggle label="Allow LAN" checked={lan} disabled={busy || !killSwitch} onChange={changeLan} />
          </Row>
        </Section>
        <Section label="App">
          <Row label="Start on boot">
            <Toggle
              label="Start on boot"
              checked={autostart === true}
              disabled={busy || autostart === null}
              onChange={(on) => onSetAutostart(on)}
            />
          </Row>
        </Section>
        <button type="button" className="btn btn-danger btn-full" disabled={busy} onClick={() => onLogout()}>
          Sign Out
        </button>
      </div>
    </div>
  );
}
