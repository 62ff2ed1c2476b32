import type { Page } from '@playwright/test'
import { changeRouteList, createRoute, drawer, entry, field, holdCalls, openConsole, openForCreateByPlace, removeAllRoutes, settled, test } from './helpers'

const dir = process.env.SCREENS_DIR ?? 'test-results/screens'

async function shot(page: Page, name: string) {
  await settled(page.locator('body'))
  await page.screenshot({ path: `${dir}/${test.info().project.name}-${name}.png`, fullPage: false })
}

test('main states', async ({ page, request }) => {
  await removeAllRoutes(request)
  await openConsole(page)
  await shot(page, 'empty')

  await createRoute(request, { name: 'nas', host: '192.168.1.10', port: 5000, note: 'Photos and backups of the family' })
  await createRoute(request, { name: 'router', host: 'fd00::9abc', port: 65535, client_id: 'e2e-nas' })
  await createRoute(request, { name: 'printer', host: '10.0.0.23', port: 631, enabled: false })
  await createRoute(request, { name: 'web10', host: '127.0.0.1', port: 8080 })
  await createRoute(request, { name: 'web2', host: 'localhost', port: 3000, note: 'dev' })
  await openConsole(page)
  await shot(page, 'list')
  await page.locator('.route-switch').first().click()
  await page.locator('.el-message').waitFor()
  await shot(page, 'list-notice')

  await page.route('**/api/routes', (route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<h1>Bad Gateway</h1>' }))
  await page.goto('/')
  await page.locator('.el-alert').waitFor()
  await shot(page, 'error')
  await page.unroute('**/api/routes')

  await openConsole(page)
  await openForCreateByPlace(page)
  await field(page, 'Entry name').or(field(page, '入口名称')).locator('input').fill('my--app')
  await drawer(page).locator('.el-form-item').nth(3).locator('input').fill('fe80::1')
  await drawer(page).locator('.drawer-footer .el-button--primary').click()
  await drawer(page).locator('.el-form-item__error').first().waitFor()
  await shot(page, 'drawer-field-errors')

  await drawer(page).locator('.el-form-item').nth(0).locator('input').fill('nas')
  await drawer(page).locator('.el-form-item').nth(3).locator('input').fill('127.0.0.1')
  await drawer(page).locator('.drawer-footer .el-button--primary').click()
  await page.locator('.el-message--error').last().waitFor()
  await shot(page, 'drawer-refused')

  await drawer(page).locator('.el-form-item').nth(4).locator('input').fill(process.env.NOT_FOUND_PORT ?? '80')
  const held = await holdCalls(page, '**/api/targets/test', 'POST')
  await drawer(page).locator('.test-button').focus()
  await page.keyboard.press('Enter')
  await drawer(page).locator('.test-button.is-loading').waitFor()
  await shot(page, 'drawer-testing')
  held.release()
  // The drawer scrolls the result into view by itself.
  await drawer(page).locator('.test-result').waitFor()
  await shot(page, 'drawer-test-result')

  await changeRouteList(page, (r) => {
    if (r.name === 'router') r.client_id = 'gone-peer'
  })
  await openConsole(page)
  await entry(page, 'router').waitFor()
  await shot(page, 'list-missing-client')
  await removeAllRoutes(request)
})

test('long list', async ({ page, request }) => {
  test.skip(!test.info().project.name.endsWith('-en'), 'one language is enough')
  test.setTimeout(600_000)
  await removeAllRoutes(request)
  for (let i = 0; i < 1000; i++) {
    await createRoute(request, { name: `route-${String(i).padStart(4, '0')}`, host: `10.0.${i >> 8}.${i & 255}`, enabled: i % 7 !== 3 })
  }
  await openConsole(page)
  await shot(page, 'long-list-top')
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight))
  await page.locator('.mobile-route, .route-table tr.route-row').filter({ hasText: 'route-0999' }).waitFor()
  await shot(page, 'long-list-end')
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2))
  await shot(page, 'long-list-middle')
  await removeAllRoutes(request)
})
