import { useEffect, useState } from "react";
import { Dashboard } from "./components/Dashboard";
import { LoginScreen } from "./components/LoginScreen";
import { LogoMark } from "./components/Logo";
import { Recover } from "./components/Recover";
import { SettingsScreen } from "./components/SettingsScreen";
import { useFocusReturn } from "./focusReturn";
import { useAppState } from "./useAppState";

export function App() {
  const app = useAppState();
  const { initialized, overview, servers, autostart, error, serversError, busyAction } = app.state;
  const [view, setView] = useState<"dashboard" | "settings">("dashboard");
  const busy = busyAction !== null;
  const signedIn = overview?.auth?.isLoggedIn === true;

  // Nobody signed in: the next sign-in lands on the main screen.
  useEffect(() => {
    if (!signedIn) setView("dashboard");
  }, [signedIn]);

  const screenName = !initialized ? "loading" : !signedIn || !overview ? "sign-in" : view;
  useFocusReturn(busy, screenName);

  // Should a screen fail to render, its place shows the failure until the
  // next change of the state (every poll brings one) renders it again.
  return <Recover resetKey={app.state}>{screen()}</Recover>;

  function screen() {
    if (!initialized) {
      return (
        <div className="loading-screen">
          <LogoMark className="loading-icon" />
          <p className="loading-text">Loading...</p>
        </div>
      );
    }
    if (!signedIn || !overview) {
      return <LoginScreen error={error} busy={busy} onLogin={app.login} />;
    }
    if (view === "settings") {
      return (
        <SettingsScreen
          overview={overview}
          autostart={autostart}
          busy={busy}
          error={error}
          onBack={() => setView("dashboard")}
          onLogout={() => void app.logout()}
          onApplyKillSwitch={app.applyKillSwitch}
          onSetAutostart={app.setAutostart}
        />
      );
    }
    return (
      <Dashboard
        overview={overview}
        servers={servers}
        serversError={serversError}
        busy={busy}
        error={error}
        onConnect={app.connect}
        onDisconnect={app.disconnect}
        onRefreshServers={() => void app.refreshServers()}
        onSettings={() => setView("settings")}
      />
    );
  }
}
