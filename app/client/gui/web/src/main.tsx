import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { Recover } from "./components/Recover";
import "./styles.css";

createRoot(document.getElementById("app")!).render(
  <StrictMode>
    {/* Should the root itself fail, it starts again after a poll interval. */}
    <Recover retryMs={5000}>
      <App />
    </Recover>
  </StrictMode>,
);
