import type { Locator, Page } from '@playwright/test'
import {
  accessibilityViolations,
  createRoute,
  drawer,
  entry,
  expect,
  field,
  fieldError,
  fill,
  headerAction,
  messageBox,
  notFoundPort,
  notice,
  openConsole,
  openForCreate,
  openForCreateByPlace,
  removeAllRoutes,
  settled,
  switchOf,
  test,
} from './helpers'

test.beforeEach(async ({ request }) => {
  await removeAllRoutes(request)
})

const formItem = (page: Page, index: number) => drawer(page).locator('.el-form-item').nth(index).locator('input').first()

for (const locale of ['en-US', 'zh-CN']) {
  test.describe(locale, () => {
    test.use({ locale })
    test('no state of the console breaks a WCAG 2.1 A or AA rule', async ({ page, request }) => {
      const check = async (state: string) => expect.soft(await accessibilityViolations(page), state).toEqual([])
      await openConsole(page)
      await check('empty list')

      await createRoute(request, { name: 'nas', host: '192.168.1.10', port: 5000, note: 'photos' })
      await createRoute(request, { name: 'router', host: 'fd00::9abc', port: 65535, client_id: 'e2e-nas' })
      await createRoute(request, { name: 'printer', enabled: false })
      await openConsole(page)
      await check('list')
      await page.locator('.route-switch').last().click()
      await expect(page.locator('.el-message--success')).toBeVisible()
      await check('list with a notice')

      await openForCreateByPlace(page)
      await check('create drawer')
      await formItem(page, 0).fill('my--app')
      await formItem(page, 3).fill('fe80::1')
      await drawer(page).locator('.drawer-footer .el-button--primary').click()
      await expect(drawer(page).locator('.el-form-item__error')).not.toHaveCount(0)
      await expect(page.locator('.el-message--error')).toBeVisible()
      await check('field errors and their notice')

      await formItem(page, 3).fill('127.0.0.1')
      await formItem(page, 4).fill(String(notFoundPort))
      await drawer(page).locator('.test-button').click()
      await expect(drawer(page).locator('.test-result.el-alert--success')).toBeVisible()
      await check('test success')
      await formItem(page, 4).fill('9')
      await drawer(page).locator('.test-button').click()
      await expect(drawer(page).locator('.test-result.el-alert--error')).toBeVisible()
      await check('test failure')

      await page.reload()
      await expect(page.locator('.el-skeleton')).toHaveCount(0)
      await entry(page, 'nas').locator('.edit-button').click()
      await expect(drawer(page).locator('.delete-button')).toBeVisible()
      await check('edit drawer')
      await drawer(page).locator('.delete-button').click()
      await expect(messageBox(page)).toBeVisible()
      await check('delete question')
    })
  })
}

test.describe('what a screen reader is told', () => {
  test('the root of the page carries the language shown; the document keeps its own', async ({ page }) => {
    await openConsole(page)
    const root = page.locator('#app > .page')
    await expect(root).toHaveAttribute('lang', 'en')
    await expect(page.locator('html')).toHaveAttribute('lang', 'zh-CN')
    await headerAction(page, 'locale', '中文')
    await expect(root).toHaveAttribute('lang', 'zh-CN')
    await headerAction(page, 'locale', 'EN')
    await expect(root).toHaveAttribute('lang', 'en')
    // Notices and questions are drawn inside it, and so carry it too.
    await openForCreate(page)
    await fill(page, 'Entry name', 'typed')
    await drawer(page).getByRole('button', { name: 'Cancel' }).click()
    await expect(root.locator('.el-message-box')).toContainText('You have unsaved changes. Close anyway?')
  })

  test('required fields, the selectors\' choices and the drawer\'s name', async ({ page }) => {
    await openConsole(page)
    await openForCreate(page)
    await expect(page.getByRole('dialog', { name: 'Add forwarding rule' })).toBeVisible()
    for (const [label, required] of [['Entry name', true], ['Note', false], ['LAN address', true], ['Port', true]] as const) {
      const input = drawer(page).getByRole(label === 'Port' ? 'spinbutton' : 'textbox', { name: label, exact: true })
      // The star of a required field is not part of its name.
      await expect(input).toHaveAccessibleName(label)
      if (required) await expect(input).toHaveAttribute('aria-required', 'true')
      else await expect(input).not.toHaveAttribute('aria-required')
    }
    await expect(drawer(page).getByRole('combobox', { name: 'Protocol: HTTP', exact: true })).toBeVisible()
    const client = drawer(page).getByRole('combobox', { name: 'Client: Test PC (Online)', exact: true })
    await expect(client).toHaveAttribute('aria-required', 'true')
    await expect(drawer(page).getByRole('textbox', { name: 'LAN address' })).toHaveAccessibleDescription(
      'Enter only the address. Set the port in the field below. Examples: 192.168.1.10, 10.0.0.2, localhost.',
    )
  })

  test('a field in error is invalid and described by its message; every message reaches the polite region once', async ({ page }) => {
    await openConsole(page)
    await openForCreate(page)
    await fill(page, 'Entry name', 'my--app')
    await fill(page, 'LAN address', 'nas')
    const host = drawer(page).getByRole('textbox', { name: 'LAN address' })
    await expect(host).toHaveAttribute('aria-invalid', 'true')
    await expect(host).toHaveAccessibleDescription(
      'Enter a private IP address, loopback address, or localhost. Enter only the address. Set the port in the field below. Examples: 192.168.1.10, 10.0.0.2, localhost.',
    )
    const region = drawer(page).getByRole('status')
    await expect(region).toHaveAttribute('aria-live', 'polite')
    await expect(region.locator('p')).toHaveText(['Enter a private IP address, loopback address, or localhost.'])
    // The kit's message is no alert of its own.
    await expect(drawer(page).getByRole('alert')).toHaveCount(0)

    await fill(page, 'LAN address', '10.0.0.2')
    await expect(host).not.toHaveAttribute('aria-invalid')
    await drawer(page).locator('.drawer-footer').getByRole('button', { name: 'Add forwarding rule' }).click()
    const name = drawer(page).getByRole('textbox', { name: 'Entry name' })
    await expect(fieldError(page, 'Entry name')).toHaveText('Enter a valid entry name')
    await expect(name).toHaveAttribute('aria-invalid', 'true')
    await expect(name).toHaveAccessibleDescription('Enter a valid entry name')
    await expect(region.locator('p')).toHaveText(['Enter a valid entry name'])

    await fill(page, 'Entry name', 'web')
    await field(page, 'Port').locator('input').fill('9')
    await fill(page, 'LAN address', '127.0.0.1')
    await drawer(page).getByRole('button', { name: 'Test target connection' }).click()
    await expect(region.locator('p')).toHaveText(['Target connection failed. The target could not be reached.'])
  })
})

test.describe('seen where it happens', () => {
  test('the test result is scrolled into view as it arrives', async ({ page }) => {
    await openConsole(page)
    await openForCreate(page)
    await fill(page, 'LAN address', '127.0.0.1')
    await field(page, 'Port').locator('input').fill(String(notFoundPort))
    await drawer(page).getByRole('button', { name: 'Test target connection' }).click()
    const result = drawer(page).locator('.test-result')
    await expect(result).toContainText('HTTP status: 404')
    await expect(result).toBeInViewport({ ratio: 1 })
  })

  async function expectBelow(upper: Locator, lower: Locator) {
    await Promise.all([settled(upper), settled(lower)])
    const [a, b] = [await upper.boundingBox(), await lower.boundingBox()]
    expect(b!.y).toBeGreaterThanOrEqual(a!.y + a!.height)
  }

  test('notices stand clear of the page title and of the drawer\'s heading', async ({ page, request }) => {
    await createRoute(request, { name: 'flip' })
    await openConsole(page)
    await switchOf(entry(page, 'flip'), 'Enabled').click()
    await expectBelow(page.locator('.workspace-header'), notice(page, 'Entry disabled'))
    await openForCreate(page)
    await fill(page, 'Entry name', 'flip')
    await fill(page, 'LAN address', '10.0.0.2')
    await drawer(page).locator('.drawer-footer').getByRole('button', { name: 'Add forwarding rule' }).click()
    await expectBelow(drawer(page).locator('.drawer-header'), notice(page, 'This entry name is already in use.'))
  })
})
