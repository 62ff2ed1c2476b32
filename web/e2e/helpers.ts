import { readFileSync, writeFileSync } from 'node:fs'
import { AxeBuilder } from '@axe-core/playwright'
import { test as base, expect, request as requests, type APIRequestContext, type Locator, type Page } from '@playwright/test'

export const serviceURL = process.env.SERVICE_URL ?? 'http://127.0.0.1:8080'
export const devicesFile = process.env.DEVICES_FILE ?? ''
export const notFoundPort = Number(process.env.NOT_FOUND_PORT ?? 0)

const identity = { 'X-HC-User-ID': 'e2e-user', 'X-HC-Device-ID': 'e2e-device', 'X-HC-Device-PeerID': 'e2e-pc' }

// The service's API as the test user, straight to the service: the
// ingress's host name is one only browsers resolve.
export interface Device {
  avoid_use_this_peer_id: string
  name?: string
  remark_name?: string
  model?: string
  is_online?: boolean
}

export const test = base.extend<{ request: APIRequestContext; devices: (list: Device[] | 'unreadable') => void }>({
  // Under the page's strict content policy the console runs with nothing
  // refused and no exception left uncaught, whatever the service answers.
  page: async ({ page }, use) => {
    const problems: string[] = []
    page.on('pageerror', (error) => problems.push(error.message))
    page.on('console', (message) => {
      if (message.type() === 'error' && /Content Security Policy|Refused to/.test(message.text())) problems.push(message.text())
    })
    await use(page)
    expect(problems).toEqual([])
  },
  request: async ({}, use) => {
    const context = await requests.newContext({
      baseURL: serviceURL,
      extraHTTPHeaders: identity,
    })
    await use(context)
    await context.dispose()
  },
  // The test user's devices as the gateway stand-in lists them from now on:
  // it reads its file on every call, and fails every call while the file
  // cannot be read. The stack's own list comes back after the test.
  devices: async ({}, use) => {
    const stacks = readFileSync(devicesFile)
    await use((list) => {
      const all = JSON.parse(stacks.toString())
      all[identity['X-HC-User-ID']] = { devices: list }
      writeFileSync(devicesFile, list === 'unreadable' ? '{' : JSON.stringify(all))
    })
    writeFileSync(devicesFile, stacks)
  },
})
export { expect }

export interface NewRoute {
  name: string
  host?: string
  port?: number
  client_id?: string
  note?: string
  scheme?: string
  enabled?: boolean
}

// Every test starts from a user without routes. A long list goes a batch of
// calls at a time.
export async function removeAllRoutes(request: APIRequestContext) {
  const reply = await request.get('/api/routes')
  expect(reply.ok()).toBeTruthy()
  const routes: { id: string }[] = (await reply.json()).routes
  for (let i = 0; i < routes.length; i += 25) {
    const replies = await Promise.all(
      routes.slice(i, i + 25).map((route) => request.delete(`/api/routes/${encodeURIComponent(route.id)}`)),
    )
    for (const deleted of replies) expect(deleted.ok()).toBeTruthy()
  }
}

export async function createRoute(request: APIRequestContext, r: NewRoute): Promise<{ id: string }> {
  const reply = await request.post('/api/routes', {
    data: { scheme: 'http', host: '10.0.0.1', port: 80, client_id: 'e2e-pc', ...r, enabled: undefined },
  })
  expect(reply.status(), await reply.text()).toBe(201)
  const route = await reply.json()
  if (r.enabled === false) {
    expect((await request.patch(`/api/routes/${route.id}`, { data: { enabled: false } })).ok()).toBeTruthy()
  }
  return route
}

export const isPhone = (page: Page) => (page.viewportSize()?.width ?? 1280) < 768

// The routes as the visible layout shows them: table rows or cards.
export function entries(page: Page): Locator {
  return isPhone(page) ? page.locator('.mobile-route') : page.locator('.route-table tr.route-row')
}

export function entry(page: Page, name: string): Locator {
  return entries(page).filter({ has: page.locator('.route-name').getByText(name, { exact: true }) })
}

export async function entryNames(page: Page): Promise<string[]> {
  return entries(page).locator('.route-name > :first-child').allInnerTexts()
}

export async function openConsole(page: Page) {
  await page.goto('/')
  await expect(page.locator('.el-skeleton')).toHaveCount(0)
}

// The header's buttons on wide screens, the menu on narrow ones.
export async function headerAction(page: Page, action: 'create' | 'reload' | 'locale', text: string) {
  if (isPhone(page)) {
    await page.getByRole('button', { name: /^(Menu|菜单)$/ }).click()
    await page.locator('.el-dropdown-menu__item:visible', { hasText: text }).click()
  } else if (action === 'reload') {
    await page.getByRole('button', { name: text, exact: true }).click()
  } else {
    await page.locator('.header-actions').getByRole('button', { name: text, exact: true }).click()
  }
}

export function notice(page: Page, text: string): Locator {
  return page.locator('.el-message', { hasText: text })
}

export const drawer = (page: Page) => page.locator('.route-drawer')

export function field(page: Page, label: string): Locator {
  return drawer(page).locator('.el-form-item').filter({
    has: page.locator('.el-form-item__label', { hasText: new RegExp(`^${label}$`) }),
  })
}

export async function fill(page: Page, label: string, value: string) {
  await field(page, label).locator('input').fill(value)
}

export async function choose(page: Page, label: string, option: string) {
  await field(page, label).locator('.el-select').click()
  await page.locator('.el-select-dropdown__item:visible').getByText(option, { exact: true }).click()
}

export function fieldError(page: Page, label: string): Locator {
  return field(page, label).locator('.el-form-item__error')
}

export function messageBox(page: Page): Locator {
  return page.locator('.el-message-box:visible')
}

export function switchOf(scope: Locator, name: string): Locator {
  return scope.locator('.el-switch').filter({ has: scope.page().getByRole('switch', { name, exact: true }) })
}

// Answers the page's route list with the service's own reply, changed.
export async function changeRouteList(page: Page, change: (route: Record<string, unknown>) => void) {
  await page.route('**/api/routes', async (route) => {
    if (route.request().method() !== 'GET') return route.fallback()
    const reply = await route.fetch({ url: `${serviceURL}/api/routes`, headers: identity })
    const body = await reply.json()
    body.routes.forEach(change)
    await route.fulfill({ response: reply, json: body })
  })
}

export async function openForEdit(page: Page, name: string) {
  await entry(page, name).getByRole('button', { name: 'Edit entry' }).click()
  await expect(drawer(page).getByRole('heading', { name: 'Edit entry' })).toBeVisible()
}

// The same, by what the controls are rather than by their texts, for a walk
// in either language.
export async function openForCreateByPlace(page: Page) {
  if (isPhone(page)) {
    await page.locator('.narrow-only button').click()
    await page.locator('.el-dropdown-menu__item:visible').first().click()
  } else {
    await page.locator('.header-actions .el-button--primary').click()
  }
  await expect(drawer(page).locator('form')).toBeVisible()
}

export async function openForCreate(page: Page) {
  await headerAction(page, 'create', 'Add forwarding rule')
  await expect(drawer(page).getByRole('heading', { name: 'Add forwarding rule' })).toBeVisible()
}

// The page as axe sees it: every violation of a WCAG 2.1 A or AA rule, by
// rule and element. Colour contrast is left out: the console's palette is
// prescribed as it is (white on the primary #2488f6 is 3.54:1, the subtle
// grey #98a2b3 on white 2.57:1), so that rule fails on the look itself.
export async function accessibilityViolations(page: Page) {
  const results = await new AxeBuilder({ page })
    .withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'])
    .disableRules(['color-contrast'])
    .analyze()
  return results.violations.map((v) => ({ rule: v.id, nodes: v.nodes.map((n) => n.target.join(' ')) }))
}

// Presses Tab until the element has the focus, as a keyboard user would
// walk to it.
export async function tabTo(page: Page, target: Locator, presses = 40) {
  for (let i = 0; i < presses && !(await target.evaluate((e) => e === document.activeElement)); i++) {
    await page.keyboard.press('Tab')
  }
  await expect(target).toBeFocused()
}

// Holds every call of one kind until released, counting them.
export async function holdCalls(page: Page, url: string, method: string) {
  const held = { count: 0, release: () => {} }
  const released = new Promise<void>((resolve) => (held.release = resolve))
  await page.route(url, async (route) => {
    if (route.request().method() !== method) return route.fallback()
    held.count++
    await released
    await route.fallback()
  })
  return held
}

// Waits until the element and what it holds stand where they stay: no
// transition of the kit's (a class such as el-fade-enter-active, set before
// the transition itself starts) and no other finite animation still runs.
export async function settled(target: Locator) {
  await expect
    .poll(() =>
      target.evaluate((element) => {
        const moving = (e: Element) => /-(enter|leave)-(from|active|to)\b/.test(e.getAttribute('class') ?? '')
        const running = element
          .getAnimations({ subtree: true })
          .some((a) => a.playState === 'running' && a.effect?.getComputedTiming().iterations !== Infinity)
        return !running && !moving(element) && !Array.from(element.querySelectorAll('*')).some(moving)
      }),
    )
    .toBe(true)
}
