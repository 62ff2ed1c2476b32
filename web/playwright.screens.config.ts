import { defineConfig } from '@playwright/test'
import base from './playwright.config'

// Screenshots of the console's main states in both languages at desktop and
// phone width, and in English at 800 px (the table without its note column), written to SCREENS_DIR for a person to look at:
//   SCREENS_DIR=/tmp/screens scripts/in-netns python3 web/e2e/stack.py -c playwright.screens.config.ts
export default defineConfig({
  ...base,
  testMatch: '**/*.screens.ts',
  projects: [
    { name: 'desktop-en', use: { viewport: { width: 1280, height: 900 }, locale: 'en-US' } },
    { name: 'between-en', use: { viewport: { width: 800, height: 900 }, locale: 'en-US' } },
    { name: 'phone-en', use: { viewport: { width: 375, height: 812 }, locale: 'en-US' } },
    { name: 'desktop-zh', use: { viewport: { width: 1280, height: 900 }, locale: 'zh-CN' } },
    { name: 'phone-zh', use: { viewport: { width: 375, height: 812 }, locale: 'zh-CN' } },
  ],
})
