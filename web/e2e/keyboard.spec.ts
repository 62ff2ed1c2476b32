import type { Page } from '@playwright/test'
import {
  createRoute,
  drawer,
  entry,
  expect,
  holdCalls,
  isPhone,
  notFoundPort,
  notice,
  openConsole,
  removeAllRoutes,
  tabTo,
  test,
} from './helpers'

// Every flow here is walked with the keyboard alone, and each ends by
// checking where the focus is.
test.beforeEach(async ({ request }) => {
  await removeAllRoutes(request)
})

const nameInput = (page: Page) => drawer(page).getByRole('textbox', { name: 'Entry name' })
const hostInput = (page: Page) => drawer(page).getByRole('textbox', { name: 'LAN address' })
const portInput = (page: Page) => drawer(page).getByRole('spinbutton', { name: 'Port' })
const editOf = (page: Page, name: string) => entry(page, name).getByRole('button', { name: 'Edit entry' })
const switchIn = (page: Page, name: string) => entry(page, name).getByRole('switch')
const heading = (page: Page) => page.getByRole('heading', { level: 1 })

// The control that opens the drawer for a new route: the header's button, or
// on a phone the menu's button and its entry.
async function openForCreate(page: Page) {
  const opener = isPhone(page) ? page.getByRole('button', { name: 'Menu' }) : page.locator('.header-actions').getByRole('button', { name: 'Add forwarding rule' })
  await tabTo(page, opener)
  await page.keyboard.press('Enter')
  if (isPhone(page)) {
    // The menu opens with its first entry focused.
    await expect(page.getByRole('menuitem', { name: 'Add forwarding rule' })).toBeFocused()
    await page.keyboard.press('Enter')
  }
  await expect(drawer(page).getByRole('heading', { name: 'Add forwarding rule' })).toBeVisible()
  return opener
}

async function type(page: Page, input: ReturnType<typeof nameInput>, text: string) {
  await tabTo(page, input)
  await page.keyboard.press('ControlOrMeta+a')
  await page.keyboard.type(text)
}

test('create: Enter in a field saves, and focus goes back to the control that opened the drawer', async ({ page }) => {
  await openConsole(page)
  const opener = await openForCreate(page)
  await type(page, nameInput(page), 'kb')
  await type(page, hostInput(page), '10.0.0.2')
  await page.keyboard.press('Enter')
  await expect(notice(page, 'Entry created')).toBeVisible()
  await expect(drawer(page)).toBeHidden()
  await expect(entry(page, 'kb')).toHaveCount(1)
  await expect(opener).toBeFocused()
})

test('edit: Escape closes, and a save returns to the route\'s Edit once the list is drawn again', async ({ page, request }) => {
  for (const name of ['alpha', 'beta', 'gamma']) await createRoute(request, { name })
  await openConsole(page)
  await tabTo(page, editOf(page, 'beta'))
  await page.keyboard.press('Enter')
  await expect(drawer(page).getByRole('heading', { name: 'Edit entry' })).toBeVisible()
  await page.keyboard.press('Escape')
  await expect(drawer(page)).toBeHidden()
  await expect(editOf(page, 'beta')).toBeFocused()

  await page.keyboard.press('Enter')
  await type(page, nameInput(page), 'zeta')
  await page.keyboard.press('Enter')
  await expect(notice(page, 'Entry updated')).toBeVisible()
  // Renamed, the route is drawn last, in a row of its own.
  await expect(editOf(page, 'zeta')).toBeFocused()
})

test('delete: the route that followed takes the focus', async ({ page, request }) => {
  for (const name of ['alpha', 'beta', 'gamma']) await createRoute(request, { name })
  await openConsole(page)
  await tabTo(page, editOf(page, 'beta'))
  await page.keyboard.press('Enter')
  await tabTo(page, drawer(page).getByRole('button', { name: 'Delete' }))
  await page.keyboard.press('Enter')
  const confirm = page.locator('.el-message-box').getByRole('button', { name: 'Confirm' })
  await tabTo(page, confirm)
  await page.keyboard.press('Enter')
  await expect(notice(page, 'Entry deleted')).toBeVisible()
  await expect(drawer(page)).toBeHidden()
  await expect(switchIn(page, 'gamma')).toBeFocused()
})

test.describe('a refused save puts the focus in the drawer', () => {
  for (const [what, name, host, focused] of [
    ['on the first field when the refusal names none', 'taken', '10.0.0.2', nameInput],
    ['on the field the service refused', 'fresh', 'fe80::1', hostInput],
    ['on the first field the console refused', 'fresh', 'nas', hostInput],
  ] as const) {
    test(what, async ({ page, request }) => {
      await createRoute(request, { name: 'taken' })
      await openConsole(page)
      await openForCreate(page)
      await type(page, nameInput(page), name)
      await type(page, hostInput(page), host)
      await tabTo(page, drawer(page).locator('.drawer-footer').getByRole('button', { name: 'Add forwarding rule' }))
      await page.keyboard.press('Enter')
      await expect(focused(page)).toBeFocused()
      await expect(drawer(page)).toBeVisible()
      // Tab goes on inside the drawer.
      await page.keyboard.press('Tab')
      expect(await drawer(page).evaluate((d) => d.contains(document.activeElement))).toBe(true)
    })
  }
})

test('a target test keeps the focus on its button while it runs; the result is announced and in view', async ({ page }) => {
  const held = await holdCalls(page, '**/api/targets/test', 'POST')
  await openConsole(page)
  await openForCreate(page)
  await type(page, hostInput(page), '127.0.0.1')
  await type(page, portInput(page), String(notFoundPort))
  const button = drawer(page).locator('.test-button')
  await tabTo(page, button)
  await page.keyboard.press('Enter')
  await expect(button).toHaveText('Testing...')
  await expect(button).toHaveAttribute('aria-disabled', 'true')
  await expect(button).toBeFocused()
  // A second press while it runs sends nothing.
  await page.keyboard.press('Enter')
  held.release()
  const result = drawer(page).locator('.test-result')
  await expect(result).toContainText('HTTP status: 404')
  await expect(result).toBeInViewport({ ratio: 1 })
  await expect(drawer(page).getByRole('status')).toContainText('Target connection succeeded. HTTP status: 404')
  await expect(button).toBeFocused()
  await expect(button).not.toHaveAttribute('aria-disabled')
  expect(held.count).toBe(1)
})

test.describe('toggle', () => {
  test('show disabled off: a route switched off hands the focus to the next one\'s switch, the one before at the end, the heading when none is left', async ({ page, request }) => {
    for (const name of ['alpha', 'beta', 'gamma']) await createRoute(request, { name })
    await openConsole(page)
    await tabTo(page, switchIn(page, 'beta'))
    await page.keyboard.press('Space')
    await expect(notice(page, 'Entry disabled')).toBeVisible()
    await expect(entry(page, 'beta')).toHaveCount(0)
    await expect(switchIn(page, 'gamma')).toBeFocused()
    await page.keyboard.press('Space')
    await expect(entry(page, 'gamma')).toHaveCount(0)
    await expect(switchIn(page, 'alpha')).toBeFocused()
    await page.keyboard.press('Space')
    await expect(page.getByText('No enabled entries')).toBeVisible()
    await expect(heading(page)).toBeFocused()
  })

  test('show disabled on: the switch keeps the focus, busy while its call runs, and a second Space waits for it', async ({ page, request }) => {
    await createRoute(request, { name: 'flip' })
    const held = await holdCalls(page, '**/api/routes/*', 'PATCH')
    await openConsole(page)
    const showDisabled = page.getByRole('switch', { name: 'Show disabled' })
    await tabTo(page, showDisabled)
    await page.keyboard.press('Space')
    await expect(showDisabled).toBeChecked()
    const flip = switchIn(page, 'flip')
    await tabTo(page, flip)
    await page.keyboard.press('Space')
    await expect(flip).not.toBeChecked()
    await expect(entry(page, 'flip').locator('.route-switch')).toHaveAttribute('aria-busy', 'true')
    await expect(flip).toBeFocused()
    await page.keyboard.press('Space')
    held.release()
    await expect(notice(page, 'Entry disabled')).toBeVisible()
    await expect(entry(page, 'flip').locator('.route-switch')).not.toHaveAttribute('aria-busy')
    await expect(flip).not.toBeChecked()
    expect(held.count).toBe(1)
    await expect(flip).toBeFocused()
    await page.keyboard.press('Space')
    await expect(notice(page, 'Entry enabled')).toBeVisible()
    await expect(flip).toBeChecked()
    await expect(flip).toBeFocused()
  })
})
