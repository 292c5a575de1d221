import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The desktop program embeds exactly dist/index.html and the two bundle files
// under dist/assets, so there is no public folder and no split chunk.
export default defineConfig({
  plugins: [react()],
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
  },
});
