import { createRoute, entries, headerAction, isPhone, notice, openConsole, removeAllRoutes, serviceURL, expect, test } from './helpers'

test.beforeEach(async ({ request }) => {
  await removeAllRoutes(request)
})

test.describe('language from the browser', () => {
  for (const [locale, heading] of [
    ['zh-TW', '局域网Brevant工具'],
    ['zh-CN', '局域网Brevant工具'],
    ['en-GB', 'LAN Brevant Tool'],
    ['fr-FR', 'LAN Brevant Tool'],
  ]) {
    test.describe(locale, () => {
      test.use({ locale })
      test(`starts in the language of ${locale}`, async ({ page }) => {
        await openConsole(page)
        await expect(page.getByRole('heading', { level: 1 })).toHaveText(heading)
        await expect(page).toHaveTitle('LAN Brevant Tool')
      })
    })
  }
})

test.describe('language switch', () => {
  test.use({ locale: 'zh-CN' })
  test('switches to English and back', async ({ page }) => {
    await openConsole(page)
    await expect(page.getByText('还没有入口')).toBeVisible()
    await headerAction(page, 'locale', 'EN')
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('LAN Brevant Tool')
    await expect(page.getByText('No entries yet')).toBeVisible()
    await headerAction(page, 'locale', '中文')
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('局域网Brevant工具')
    await expect(page.getByText('还没有入口')).toBeVisible()
    if (!isPhone(page)) await expect(page.locator('.header-actions').getByRole('button', { name: 'EN' })).toBeVisible()
  })
})

test.describe('failures of the list call', () => {
  test('a reply without identity shows that authentication expired', async ({ page }) => {
    // The service itself, asked without the ingress's identity headers.
    await page.route('**/api/routes', (route) => route.fetch({ url: `${serviceURL}/api/routes` }).then((r) => route.fulfill({ response: r })))
    await page.goto('/')
    await expect(notice(page, 'Authentication expired. Reopen the page.')).toBeVisible()
    await expect(page.getByText('Unable to load entries')).toBeVisible()
  })

  test('a page that is not JSON shows the generic text and the error state, and retry recovers', async ({ page, request }) => {
    await createRoute(request, { name: 'back' })
    await page.route('**/api/routes', (route) =>
      route.fulfill({ status: 502, contentType: 'text/html', body: '<html><body>Bad Gateway</body></html>' }),
    )
    await page.goto('/')
    await expect(notice(page, 'Request failed. Please try again.')).toBeVisible()
    const alert = page.locator('.el-alert', { hasText: 'Unable to load entries' })
    await expect(alert).toBeVisible()
    await page.unroute('**/api/routes')
    await alert.getByRole('button', { name: 'Retry' }).click()
    await expect(entries(page)).toHaveCount(1)
  })

  test('a network failure shows the generic text', async ({ page }) => {
    await page.route('**/api/routes', (route) => route.abort('connectionrefused'))
    await page.goto('/')
    await expect(notice(page, 'Request failed. Please try again.')).toBeVisible()
    await expect(page.getByText('Unable to load entries')).toBeVisible()
  })

  test('the client list failing shows in the drawer with its own retry', async ({ page, devices }) => {
    const replies: number[] = []
    page.on('response', (r) => {
      if (new URL(r.url()).pathname === '/api/clients') replies.push(r.status())
    })
    devices('unreadable')
    await openConsole(page)
    await expect(notice(page, 'Request failed. Please try again.')).toBeVisible()
    await headerAction(page, 'create', 'Add forwarding rule')
    const alert = page.locator('.route-drawer .el-alert', { hasText: 'Unable to load clients' })
    await expect(alert).toBeVisible()
    devices([{ avoid_use_this_peer_id: 'e2e-pc', name: 'Test PC', model: 'devbox', is_online: true }])
    await alert.getByRole('button', { name: 'Retry' }).click()
    await expect(alert).toHaveCount(0)
    await expect(page.locator('.route-drawer .el-select').last()).toContainText('Test PC (Online)')
    expect(replies).toEqual([503, 200])
  })
})

test('reload fetches the list again', async ({ page, request }) => {
  await openConsole(page)
  await expect(page.getByText('No entries yet')).toBeVisible()
  await createRoute(request, { name: 'later' })
  await headerAction(page, 'reload', 'Reload')
  await expect(entries(page)).toHaveCount(1)
})

test('the script and style sheet arrive gzip-encoded, and a second open takes them from the browser\'s cache', async ({ page, context }) => {
  const assets: Record<string, string>[] = []
  page.on('response', async (response) => {
    if (new URL(response.url()).pathname.startsWith('/assets/')) assets.push(await response.allHeaders())
  })
  await openConsole(page)
  expect(assets).toHaveLength(2)
  for (const headers of assets) {
    expect(headers['content-encoding']).toBe('gzip')
    expect(headers['cache-control']).toBe('public, max-age=31536000, immutable')
  }

  const again = await context.newPage()
  const cdp = await context.newCDPSession(again)
  await cdp.send('Network.enable')
  const urls = new Map<string, string>()
  const fetched: string[] = []
  cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, new URL(e.request.url).pathname))
  cdp.on('Network.loadingFinished', (e) => {
    if (e.encodedDataLength > 0) fetched.push(urls.get(e.requestId) ?? '')
  })
  await openConsole(again)
  await again.waitForLoadState('networkidle')
  expect(fetched).toContain('/')
  expect(fetched.filter((path) => path.startsWith('/assets/'))).toEqual([])
})
