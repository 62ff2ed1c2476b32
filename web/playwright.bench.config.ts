import { defineConfig } from '@playwright/test'
import base from './playwright.config'

// Measurements that print their numbers (bench/console.sh), never timed tests.
export default defineConfig({
  ...base,
  testMatch: '**/*.bench.ts',
  timeout: 600_000,
  projects: [
    { name: 'desktop', use: { viewport: { width: 1280, height: 900 }, locale: 'en-US' } },
    { name: 'phone', use: { viewport: { width: 375, height: 812 }, locale: 'en-US', hasTouch: true } },
  ],
})
