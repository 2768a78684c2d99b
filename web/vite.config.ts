/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// The development policy: the served one, loosened for the development server (inline scripts,
// connections to the server itself over HTTP and WebSocket, no framing restriction).
const developmentPolicy = [
  "default-src 'self'",
  "script-src 'self' 'unsafe-inline'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob:",
  "font-src 'self' data:",
  "connect-src ipc: http://127.0.0.1:1420 ws://127.0.0.1:1420",
  "object-src 'none'",
  "base-uri 'self'",
  "form-action 'self'",
].join("; ");

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2022",
    // Every file is served from the embedded table; nothing is inlined as a data: URL.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: {
    host: "127.0.0.1",
    port: 1420,
    strictPort: true,
    headers: { "Content-Security-Policy": developmentPolicy },
  },
  test: {
    // Components are tested against a DOM (files named *.dom.test.tsx); pure modules run without one.
    projects: [
      {
        extends: true,
        test: {
          name: "pure",
          include: ["src/**/*.test.{ts,tsx}"],
          exclude: ["src/**/*.dom.test.tsx"],
          environment: "node",
        },
      },
      {
        extends: true,
        test: { name: "dom", include: ["src/**/*.dom.test.tsx"], environment: "happy-dom" },
      },
    ],
  },
});
