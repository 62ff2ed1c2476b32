import type { Page } from '@playwright/test'
import { drawer, openForEdit, headerAction, createRoute, entries, entry, entryNames, isPhone, notice, openConsole, removeAllRoutes, changeRouteList, switchOf, expect, test } from './helpers'

test.beforeEach(async ({ request }) => {
  await removeAllRoutes(request)
})

test('no routes at all: the empty text without the filter bar', async ({ page }) => {
  await openConsole(page)
  await expect(page.getByText('No entries yet')).toBeVisible()
  await expect(page.getByText('Show disabled')).toHaveCount(0)
})

test('every route disabled: the filter stays and shows them on request', async ({ page, request }) => {
  await createRoute(request, { name: 'off', enabled: false })
  await openConsole(page)
  await expect(page.getByText('No enabled entries')).toBeVisible()
  await switchOf(page.locator('body'), 'Show disabled').click()
  await expect(entries(page)).toHaveCount(1)
  await expect(entry(page, 'off')).toHaveClass(isPhone(page) ? /mobile-route--disabled/ : /route-row--disabled/)
})

test('sorting by name: digits by value, descending on the second click, received order on the third', async ({ page, request }) => {
  for (const name of ['web10', 'beta', 'web2', 'alpha']) await createRoute(request, { name })
  await openConsole(page)
  await expect.poll(() => entryNames(page)).toEqual(['alpha', 'beta', 'web2', 'web10'])
  test.skip(isPhone(page), 'the cards have no sort control of their own')
  const header = page.locator('.route-table th', { hasText: 'Entry name' })
  await header.click()
  await expect.poll(() => entryNames(page)).toEqual(['web10', 'web2', 'beta', 'alpha'])
  await header.click()
  await expect.poll(() => entryNames(page)).toEqual(['web10', 'beta', 'web2', 'alpha'])
  // The header is a control of the keyboard too.
  await header.getByRole('button').press('Enter')
  await expect.poll(() => entryNames(page)).toEqual(['alpha', 'beta', 'web2', 'web10'])
  await expect(header).toHaveAttribute('aria-sort', 'ascending')
})

test('sorting by target compares client label, then host and port by numeric runs', async ({ page, request }) => {
  test.skip(isPhone(page), 'sorting is chosen in the table')
  await createRoute(request, { name: 'r1', host: '10.0.0.10' })
  await createRoute(request, { name: 'r2', host: '10.0.0.9' })
  await createRoute(request, { name: 'r3', host: '10.0.0.1', client_id: 'e2e-nas' })
  await openConsole(page)
  await page.locator('.route-table th', { hasText: 'Target' }).click()
  await expect.poll(() => entryNames(page)).toEqual(['r3', 'r2', 'r1'])
})

test('a route shows its links, target and client state', async ({ page, request }) => {
  await createRoute(request, { name: 'nas', host: '192.168.1.10', port: 5000, client_id: 'e2e-nas', note: 'photos' })
  await openConsole(page)
  const row = entry(page, 'nas')
  const links = row.locator('.route-name a')
  await expect(links).toHaveCount(2)
  await expect(links.first()).toHaveAttribute('href', /^http:\/\/nas-fwd\.localhost/)
  await expect(links.first()).toHaveAttribute('target', '_blank')
  await expect(links.first()).toHaveAttribute('rel', 'noreferrer')
  await expect(row.locator('.target-line')).toHaveText('Test NAS · 192.168.1.10:5000')
  await expect(row.locator('.client-detail')).toHaveText('X1 · Offline')
  await expect(row.locator('.client-status')).toHaveClass(/client-status--offline/)
  await expect(row).toContainText('photos')
  if (isPhone(page)) await expect(row).toContainText('HTTP')
})

test('a route whose client is gone shows its ID, "Unavailable" and a red dot; one without an address has no links', async ({ page, request }) => {
  await createRoute(request, { name: 'orphan' })
  await changeRouteList(page, (r) => {
    r.client_id = 'gone-peer'
    delete r.access_url
  })
  await openConsole(page)
  const row = entry(page, 'orphan')
  await expect(row.locator('.target-line')).toHaveText('gone-peer · 10.0.0.1:80')
  await expect(row.locator('.client-detail')).toHaveText('Unavailable')
  await expect(row.locator('.client-status')).toHaveClass(/client-status--missing/)
  await expect(row.locator('.route-name a')).toHaveCount(0)
  await expect(row.locator('.route-name')).toContainText('orphan')
})

test.describe('toggle', () => {
  test('switching off hides the route; switching on from the filter shows the notice', async ({ page, request }) => {
    await createRoute(request, { name: 'flip' })
    await openConsole(page)
    await switchOf(entry(page, 'flip'), 'Enabled').click()
    await expect(notice(page, 'Entry disabled')).toBeVisible()
    await expect(entries(page)).toHaveCount(0)
    await expect(page.getByText('No enabled entries')).toBeVisible()
    await switchOf(page.locator('body'), 'Show disabled').click()
    await switchOf(entry(page, 'flip'), 'Disabled').click()
    await expect(notice(page, 'Entry enabled')).toBeVisible()
    const routes = (await (await request.get('/api/routes')).json()).routes
    expect(routes[0].enabled).toBe(true)
  })

  test('a refused change is put back with an error notice', async ({ page, request }) => {
    const route = await createRoute(request, { name: 'gone' })
    await openConsole(page)
    // The route disappears behind the page's back: the service answers 404.
    await request.delete(`/api/routes/${route.id}`)
    await switchOf(entry(page, 'gone'), 'Enabled').click()
    await expect(notice(page, 'Request failed. Please try again.')).toBeVisible()
    await expect(entry(page, 'gone')).toHaveCount(1)
    await expect(entry(page, 'gone').getByRole('switch', { name: 'Enabled' })).toBeChecked()
  })
})

test('the header shows the order the rows are in, across reloads and layout changes', async ({ page, request }) => {
  test.skip(isPhone(page), 'sorting is chosen in the table; the test changes the width')
  for (const [name, note] of [['gamma', 'n2'], ['alpha', 'n3'], ['beta', 'n1']]) await createRoute(request, { name, note })
  await openConsole(page)
  const header = (text: string) => page.locator('.route-table th', { hasText: text })
  const shown = page.locator('.route-table th[aria-sort="ascending"], .route-table th[aria-sort="descending"]')
  await expect(header('Entry name')).toHaveAttribute('aria-sort', 'ascending')
  await header('Entry name').click()
  await expect.poll(() => entryNames(page)).toEqual(['gamma', 'beta', 'alpha'])
  await headerAction(page, 'reload', 'Reload')
  await expect.poll(() => entryNames(page)).toEqual(['gamma', 'beta', 'alpha'])
  await expect(header('Entry name')).toHaveAttribute('aria-sort', 'descending')
  await page.setViewportSize({ width: 375, height: 800 })
  await expect.poll(() => entryNames(page)).toEqual(['gamma', 'beta', 'alpha'])
  await page.setViewportSize({ width: 1280, height: 800 })
  await expect(header('Entry name')).toHaveAttribute('aria-sort', 'descending')
  // The next click goes on from the order shown.
  await header('Entry name').click()
  await expect.poll(() => entryNames(page)).toEqual(['gamma', 'alpha', 'beta'])
  await expect(shown).toHaveCount(0)

  await header('Note').click()
  await expect.poll(() => entryNames(page)).toEqual(['beta', 'gamma', 'alpha'])
  await page.setViewportSize({ width: 800, height: 800 })
  await expect(header('Note')).toHaveCount(0)
  await expect.poll(() => entryNames(page)).toEqual(['gamma', 'alpha', 'beta'])
  await expect(shown).toHaveCount(0)
  await page.setViewportSize({ width: 1280, height: 800 })
  await expect(header('Note')).toHaveAttribute('aria-sort', 'ascending')
  await expect.poll(() => entryNames(page)).toEqual(['beta', 'gamma', 'alpha'])
})

test('a note cut short shows whole in a tooltip under the pointer; one that fits shows none', async ({ page, request }) => {
  test.skip(isPhone(page), 'the cards show the whole note')
  const long = 'Photos and backups of the whole family, sorted by year and by the place where they were taken'
  await createRoute(request, { name: 'nas', note: long })
  await createRoute(request, { name: 'web', note: 'dev' })
  await openConsole(page)
  const tooltip = page.locator('.el-popper:visible')
  await entry(page, 'nas').getByText(long).hover()
  await expect(tooltip).toHaveText(long)
  await entry(page, 'web').getByText('dev', { exact: true }).hover()
  await expect(tooltip).toHaveCount(0)
})

test('show disabled and the sort survive a reload', async ({ page, request }) => {
  for (const [name, enabled] of [['on1', true], ['off1', false], ['on2', true]] as const) await createRoute(request, { name, enabled })
  await openConsole(page)
  await switchOf(page.locator('body'), 'Show disabled').click()
  const order = isPhone(page) ? ['off1', 'on1', 'on2'] : ['on2', 'on1', 'off1']
  if (!isPhone(page)) await page.locator('.route-table th', { hasText: 'Entry name' }).click()
  await expect.poll(() => entryNames(page)).toEqual(order)
  await headerAction(page, 'reload', 'Reload')
  await expect(page.getByRole('switch', { name: 'Show disabled' })).toBeChecked()
  await expect.poll(() => entryNames(page)).toEqual(order)
})

test('768 to 900 px: the table without its note column, the header with its buttons', async ({ page, request }) => {
  test.skip(isPhone(page), 'the width is set by the test')
  await createRoute(request, { name: 'web', note: 'hidden here' })
  for (const [width, noteShown] of [[800, false], [900, false], [901, true], [768, false]] as const) {
    await page.setViewportSize({ width, height: 800 })
    await openConsole(page)
    await expect(page.locator('.route-table th', { hasText: 'Target' })).toBeVisible()
    await expect(page.locator('.route-table th', { hasText: 'Note' })).toHaveCount(noteShown ? 1 : 0)
    await expect(entry(page, 'web').getByText('hidden here')).toHaveCount(noteShown ? 1 : 0)
    await expect(page.getByRole('button', { name: 'Reload', exact: true })).toBeVisible()
    await expect(page.locator('.header-actions').getByRole('button', { name: 'Add forwarding rule' })).toBeVisible()
    await expect(page.getByRole('button', { name: 'Menu' })).toBeHidden()
  }
})

test.describe('a list of 1,000 routes', () => {
  const count = 1000
  const name = (i: number) => `route-${String(i).padStart(4, '0')}`
  const scrollToEnd = (page: Page) => page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight))
  test.beforeEach(async ({ request }) => {
    test.setTimeout(180_000)
    for (let i = 0; i < count; i += 25) {
      const batch = Array.from({ length: Math.min(25, count - i) }, (_, j) => i + j)
      await Promise.all(batch.map((k) => createRoute(request, { name: name(k), host: `10.0.${k >> 8}.${k & 255}` })))
    }
  })

  test('the last route is reached by scrolling and can be switched off and edited', async ({ page, request }) => {
    await openConsole(page)
    await expect(entries(page).first()).toContainText(name(0))
    await scrollToEnd(page)
    const last = entry(page, name(count - 1))
    await expect(last).toBeInViewport()
    await expect(entries(page).last()).toContainText(name(count - 1))

    await switchOf(last, 'Enabled').click()
    await expect(notice(page, 'Entry disabled')).toBeVisible()
    await expect(last).toHaveCount(0)
    const routes = (await (await request.get('/api/routes')).json()).routes
    expect(routes.find((r: { name: string }) => r.name === name(count - 1)).enabled).toBe(false)

    await scrollToEnd(page)
    await expect(entry(page, name(count - 2))).toBeInViewport()
    await openForEdit(page, name(count - 2))
    await expect(drawer(page).locator('input').first()).toHaveValue(name(count - 2))
  })

  test('Tab walks from row to row past those first drawn, each focused row in view', async ({ page }) => {
    await openConsole(page)
    const focused = () =>
      page.evaluate(() => {
        const element = document.activeElement
        const row = element?.closest('.route-row, .mobile-route')
        return `${row?.querySelector('.route-name > :first-child')?.textContent} ${element?.getAttribute('aria-label')}`
      })
    const target = name(40)
    await entry(page, name(0)).getByRole('button', { name: 'Edit entry' }).focus()
    // Each row holds four controls: the name and address links, the switch
    // and the edit button.
    for (let presses = 0; presses < 4 * 40 && (await focused()) !== `${target} Edit entry`; presses++) {
      await page.keyboard.press('Tab')
    }
    const edit = entry(page, target).getByRole('button', { name: 'Edit entry' })
    await expect(edit).toBeFocused()
    await expect(edit).toBeInViewport()
    await page.keyboard.press('Enter')
    await expect(drawer(page).getByRole('heading', { name: 'Edit entry' })).toBeVisible()
    await expect(drawer(page).locator('input').first()).toHaveValue(target)
  })

  test('a sort orders the whole list, not the rows drawn', async ({ page, request }) => {
    test.skip(isPhone(page), 'sorting is chosen in the table')
    // The routes were made a batch at a time: the order received is the
    // service's.
    const received: string[] = (await (await request.get('/api/routes')).json()).routes.map((r: { name: string }) => r.name)
    await openConsole(page)
    await page.locator('.route-table th', { hasText: 'Entry name' }).click()
    await expect(entries(page).first()).toContainText(name(count - 1))
    await scrollToEnd(page)
    await expect(entry(page, name(0))).toBeInViewport()
    await expect(entries(page).last()).toContainText(name(0))
    // Cleared, the rows stand in the order received.
    await page.locator('.route-table th', { hasText: 'Entry name' }).click()
    await expect(entries(page).first()).toContainText(received[0])
    await scrollToEnd(page)
    await expect(entries(page).last()).toContainText(received[count - 1])
    await expect(entry(page, received[count - 1])).toBeInViewport()
  })
})
