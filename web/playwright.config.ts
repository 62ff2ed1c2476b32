import { defineConfig } from '@playwright/test'

// Debian's Chromium, never a downloaded browser. The service and its
// stand-ins are started by e2e/stack.py, which sets CONSOLE_URL.
export default defineConfig({
  testDir: 'e2e',
  outputDir: process.env.E2E_OUTPUT_DIR ?? 'test-results',
  // One browser per stack; `stack.py --shards=N` runs N stacks side by side
  // and gives each its share of the tests, counted test by test.
  workers: 1,
  fullyParallel: true,
  timeout: 30_000,
  expect: { timeout: 5_000 },
  reporter: [['list']],
  use: {
    baseURL: process.env.CONSOLE_URL,
    headless: true,
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
  projects: [
    { name: 'desktop', use: { viewport: { width: 1280, height: 900 }, locale: 'en-US' } },
    { name: 'phone', use: { viewport: { width: 375, height: 812 }, locale: 'en-US', hasTouch: true } },
  ],
})
