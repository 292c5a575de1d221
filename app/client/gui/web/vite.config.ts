import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { installFakeBridge } from "./dev/fake-bridge.js";

// The development server has no desktop program around it: it injects a
// scripted command bridge with a small in-page daemon (any password but
// "wrong" signs in). Production builds never contain it.
const fakeBridge: Plugin = {
  name: "qorvane-fake-bridge",
  apply: "serve",
  transformIndexHtml: () => [
    { tag: "script", children: `(${installFakeBridge.toString()})({ delayMs: 300 });`, injectTo: "head-prepend" },
  ],
};

// The desktop program embeds exactly dist/index.html and the two bundle files
// under dist/assets, so there is no public folder and no split chunk.
export default defineConfig({
  plugins: [react(), fakeBridge],
  publicDir: false,
  server: { port: 5173, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // Generous: the machine may be busy; a failing test fails on its assertions.
    testTimeout: 30000,
  },
});
