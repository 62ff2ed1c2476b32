import type { Page } from '@playwright/test'
import {
  choose,
  createRoute,
  drawer,
  entries,
  entry,
  field,
  fieldError,
  fill,
  messageBox,
  notFoundPort,
  notice,
  openConsole,
  openForCreate,
  openForEdit,
  removeAllRoutes,
  headerAction,
  holdCalls,
  isPhone,
  serviceURL,
  switchOf,
  changeRouteList,
  expect,
  test,
} from './helpers'

test.beforeEach(async ({ request }) => {
  await removeAllRoutes(request)
})

const save = (page: Page, text = 'Add forwarding rule') =>
  drawer(page).locator('.drawer-footer').getByRole('button', { name: text }).click()
const testButton = (page: Page) => drawer(page).getByRole('button', { name: 'Test target connection' })

test('create: fills defaults, saves, closes and lists the route', async ({ page }) => {
  await openConsole(page)
  await openForCreate(page)
  await expect(field(page, 'Client').locator('.el-select')).toContainText('Test PC (Online)')
  await expect(field(page, 'Port').locator('input')).toHaveValue('80')
  await fill(page, 'Entry name', 'nas')
  await fill(page, 'LAN address', '  192.168.1.10  ')
  await expect(field(page, 'LAN address').locator('input')).toHaveValue('192.168.1.10')
  await save(page)
  await expect(notice(page, 'Entry created')).toBeVisible()
  await expect(drawer(page)).toBeHidden()
  await expect(entry(page, 'nas')).toHaveCount(1)
})

test.describe('host checks of the console', () => {
  for (const [host, message] of [
    ['http://192.168.1.10', 'Do not include http:// or https://. Select the protocol above.'],
    ['192.168.1.10:8080', 'Do not include a port. Set it in the Port field below.'],
    ['10.0.0.2.', 'The address cannot end with a period.'],
    ['10.0. 0.2', 'The address cannot contain spaces.'],
    ['nas', 'Enter a private IP address, loopback address, or localhost.'],
    ['203.0.113.5', 'Enter a private IP address, loopback address, or localhost.'],
    ['LOCALHOST', 'Enter a private IP address, loopback address, or localhost.'],
    ['', 'Enter a LAN address, such as 192.168.1.10.'],
  ]) {
    test(`"${host}" is refused with its message and nothing is sent`, async ({ page }) => {
      let sent = false
      await page.route('**/api/routes', (route) => {
        if (route.request().method() === 'POST') sent = true
        return route.fallback()
      })
      await openConsole(page)
      await openForCreate(page)
      await fill(page, 'Entry name', 'web')
      await fill(page, 'LAN address', host)
      await save(page)
      await expect(fieldError(page, 'LAN address')).toHaveText(message)
      expect(sent).toBe(false)
    })
  }
})

test.describe('refusals of the service shown under their fields', () => {
  for (const [what, setUp, label, message] of [
    ['an IPv6 link-local host', async (p: Page) => fill(p, 'LAN address', 'fe80::1'), 'LAN address',
      'Enter a private IP address, loopback address, or localhost.'],
    ['a name with a double hyphen', async (p: Page) => fill(p, 'Entry name', 'my--app'), 'Entry name', 'Enter a valid entry name'],
  ] as const) {
    test(what, async ({ page }) => {
      await openConsole(page)
      await openForCreate(page)
      await fill(page, 'Entry name', 'web')
      await fill(page, 'LAN address', '10.0.0.2')
      await setUp(page)
      await save(page)
      await expect(fieldError(page, label)).toHaveText(message)
      await expect(notice(page, 'Please check the form fields.')).toBeVisible()
      await expect(drawer(page)).toBeVisible()
    })
  }

  test('a name in use', async ({ page, request }) => {
    await createRoute(request, { name: 'taken' })
    await openConsole(page)
    await openForCreate(page)
    await fill(page, 'Entry name', 'taken')
    await fill(page, 'LAN address', '10.0.0.2')
    await save(page)
    await expect(notice(page, 'This entry name is already in use.')).toBeVisible()
    await expect(field(page, 'Entry name').locator('input')).toHaveValue('taken')
  })
})

test.describe('closing never loses input without asking', () => {
  test('an untouched or restored form closes without a question', async ({ page, request }) => {
    await createRoute(request, { name: 'same' })
    await openConsole(page)
    await openForEdit(page, 'same')
    await drawer(page).getByRole('button', { name: 'Cancel' }).click()
    await expect(drawer(page)).toBeHidden()
    await openForEdit(page, 'same')
    await fill(page, 'Entry name', 'other')
    await fill(page, 'Entry name', 'same')
    await drawer(page).getByRole('button', { name: 'Close' }).click()
    await expect(drawer(page)).toBeHidden()
    await expect(messageBox(page)).toHaveCount(0)
  })

  for (const how of ['Cancel', 'Close', 'Escape'] as const) {
    test(`a changed form asks first (${how})`, async ({ page }) => {
      await openConsole(page)
      await openForCreate(page)
      await fill(page, 'Entry name', 'typed')
      const close = () =>
        how === 'Escape' ? page.keyboard.press('Escape') : drawer(page).getByRole('button', { name: how }).click()
      await close()
      await expect(messageBox(page)).toContainText('You have unsaved changes. Close anyway?')
      await messageBox(page).getByRole('button', { name: 'Cancel' }).click()
      await expect(messageBox(page)).toHaveCount(0)
      await expect(drawer(page)).toBeVisible()
      await expect(field(page, 'Entry name').locator('input')).toHaveValue('typed')
      await close()
      await messageBox(page).getByRole('button', { name: 'Confirm' }).click()
      await expect(drawer(page)).toBeHidden()
    })
  }
})

test('edit: a route whose client is gone opens with that client first, marked unavailable', async ({ page, request }) => {
  await createRoute(request, { name: 'orphan' })
  await changeRouteList(page, (r) => (r.client_id = 'gone-peer'))
  await openConsole(page)
  await openForEdit(page, 'orphan')
  await expect(field(page, 'Client').locator('.el-select')).toContainText('gone-peer (Unavailable)')
  await field(page, 'Client').locator('.el-select').click()
  await expect(page.locator('.el-select-dropdown__item:visible').first()).toHaveText('gone-peer (Unavailable)')
})

test('edit saves changes', async ({ page, request }) => {
  await createRoute(request, { name: 'old' })
  await openConsole(page)
  await openForEdit(page, 'old')
  await fill(page, 'Note', 'renamed')
  await save(page, 'Save changes')
  await expect(notice(page, 'Entry updated')).toBeVisible()
  await expect(drawer(page)).toBeHidden()
  await expect(entry(page, 'old')).toContainText('renamed')
})

test.describe('target test', () => {
  test('an answer from the target, even 404, is a success with its status', async ({ page }) => {
    await openConsole(page)
    await openForCreate(page)
    await fill(page, 'LAN address', '127.0.0.1')
    await field(page, 'Port').locator('input').fill(String(notFoundPort))
    await testButton(page).click()
    const result = drawer(page).locator('.test-result')
    await expect(result).toContainText('Target connection succeeded')
    await expect(result).toContainText(/HTTP status: 404, elapsed: \d+ ms/)
    await expect(notice(page, 'Target connection succeeded')).toBeVisible()
  })

  test('no answer: the panel alone reports it', async ({ page }) => {
    await openConsole(page)
    await openForCreate(page)
    await fill(page, 'LAN address', '127.0.0.1')
    await field(page, 'Port').locator('input').fill('9')
    await testButton(page).click()
    const result = drawer(page).locator('.test-result')
    await expect(result).toContainText('Target connection failed')
    await expect(result).toContainText('The target could not be reached.')
    await expect(page.locator('.el-message')).toHaveCount(0)
  })

  test('a timeout reported by the service reads as such', async ({ page }) => {
    await page.route('**/api/targets/test', (route) => route.fulfill({ json: { ok: false, code: 'target_timeout', elapsed_ms: 5000 } }))
    await openConsole(page)
    await openForCreate(page)
    await fill(page, 'LAN address', '10.0.0.2')
    await testButton(page).click()
    await expect(drawer(page).locator('.test-result')).toContainText('The target connection timed out.')
    await expect(page.locator('.el-message')).toHaveCount(0)
  })

  test('a client that is not the caller\'s: failure alert and the notice', async ({ page, request }) => {
    await createRoute(request, { name: 'orphan' })
    await changeRouteList(page, (r) => (r.client_id = 'gone-peer'))
    await openConsole(page)
    await openForEdit(page, 'orphan')
    await testButton(page).click()
    await expect(drawer(page).locator('.test-result')).toContainText('Target connection failed')
    await expect(notice(page, 'This client cannot be used.')).toBeVisible()
  })

  test('needs a valid target but no name', async ({ page }) => {
    await openConsole(page)
    await openForCreate(page)
    await fill(page, 'LAN address', 'nas')
    await testButton(page).click()
    await expect(fieldError(page, 'LAN address')).toHaveText('Enter a private IP address, loopback address, or localhost.')
    await expect(fieldError(page, 'Entry name')).toHaveCount(0)
    await expect(drawer(page).locator('.test-result')).toHaveCount(0)
  })
})

test.describe('delete', () => {
  test('dismissing the question changes nothing; confirming deletes and closes', async ({ page, request }) => {
    await createRoute(request, { name: 'bye' })
    await openConsole(page)
    await openForEdit(page, 'bye')
    await drawer(page).getByRole('button', { name: 'Delete' }).click()
    await expect(messageBox(page)).toContainText('Delete this entry?')
    await expect(messageBox(page)).toContainText('The name will be released immediately.')
    await messageBox(page).getByRole('button', { name: 'Cancel' }).click()
    await expect(drawer(page)).toBeVisible()
    await expect(page.locator('.el-message')).toHaveCount(0)
    await drawer(page).getByRole('button', { name: 'Delete' }).click()
    await messageBox(page).getByRole('button', { name: 'Confirm' }).click()
    await expect(notice(page, 'Entry deleted')).toBeVisible()
    await expect(drawer(page)).toBeHidden()
    await expect(entries(page)).toHaveCount(0)
    await expect(page.getByText('No entries yet')).toBeVisible()
  })

  test('a failing delete keeps the drawer open with a notice', async ({ page, request }) => {
    const route = await createRoute(request, { name: 'twice' })
    await openConsole(page)
    await openForEdit(page, 'twice')
    await request.delete(`/api/routes/${route.id}`)
    await drawer(page).getByRole('button', { name: 'Delete' }).click()
    await messageBox(page).getByRole('button', { name: 'Confirm' }).click()
    await expect(notice(page, 'Request failed. Please try again.')).toBeVisible()
    await expect(drawer(page)).toBeVisible()
  })
})

test('HTTP sends the certificate option off while the box keeps its tick for a return to HTTPS', async ({ page, request }) => {
  const sent: Record<string, unknown>[] = []
  await page.route(/\/api\/(routes|targets\/test)$/, (route) => {
    if (route.request().method() === 'POST') sent.push(route.request().postDataJSON())
    return route.fallback()
  })
  await openConsole(page)
  await openForCreate(page)
  await fill(page, 'Entry name', 'web')
  await fill(page, 'LAN address', '127.0.0.1')
  await field(page, 'Port').locator('input').fill(String(notFoundPort))
  await choose(page, 'Protocol', 'HTTPS')
  const box = drawer(page).getByRole('checkbox', { name: 'Skip HTTPS upstream certificate verification' })
  await drawer(page).getByText('Skip HTTPS upstream certificate verification').click()
  await expect(box).toBeChecked()
  await choose(page, 'Protocol', 'HTTP')
  await expect(box).toHaveCount(0)
  await testButton(page).click()
  await expect(drawer(page).locator('.test-result')).toContainText('HTTP status: 404')
  await choose(page, 'Protocol', 'HTTPS')
  await expect(box).toBeChecked()
  await choose(page, 'Protocol', 'HTTP')
  await save(page)
  await expect(notice(page, 'Entry created')).toBeVisible()
  expect(sent.map((body) => [body.scheme, body.tls_insecure_skip_verify])).toEqual([['http', false], ['http', false]])
  const [stored] = (await (await request.get('/api/routes')).json()).routes
  expect([stored.scheme, stored.tls_insecure_skip_verify ?? false]).toEqual(['http', false])
})

test.describe('one press, one request: a running call cannot start again and shows that it runs', () => {
  const primary = (page: Page) => drawer(page).locator('.drawer-footer .el-button--primary')
  for (const c of [
    {
      what: 'create by Enter, Enter and the button',
      url: '**/api/routes', method: 'POST',
      setUp: async (page: Page) => {
        await openForCreate(page)
        await fill(page, 'Entry name', 'once')
        await fill(page, 'LAN address', '10.0.0.2')
      },
      press: async (page: Page) => {
        await field(page, 'Entry name').locator('input').press('Enter')
        await expect(primary(page)).toHaveClass(/is-loading/)
        await field(page, 'Entry name').locator('input').press('Enter')
        await primary(page).click({ force: true })
      },
      done: 'Entry created',
    },
    {
      what: 'save of an edit',
      url: '**/api/routes/*', method: 'PUT',
      setUp: async (page: Page) => {
        await openForEdit(page, 'existing')
        await fill(page, 'Note', 'changed')
      },
      press: async (page: Page) => {
        await primary(page).click()
        await expect(primary(page)).toHaveClass(/is-loading/)
        await field(page, 'Note').locator('input').press('Enter')
      },
      done: 'Entry updated',
    },
    {
      what: 'delete confirmed again',
      url: '**/api/routes/*', method: 'DELETE',
      setUp: async (page: Page) => openForEdit(page, 'existing'),
      press: async (page: Page) => {
        const remove = drawer(page).getByRole('button', { name: 'Delete' })
        await remove.click()
        await messageBox(page).getByRole('button', { name: 'Confirm' }).click()
        await expect(remove).toHaveClass(/is-loading/)
        await remove.click({ force: true })
        await expect(messageBox(page)).toHaveCount(0)
      },
      done: 'Entry deleted',
    },
    {
      what: 'target test',
      url: '**/api/targets/test', method: 'POST',
      setUp: async (page: Page) => {
        await openForCreate(page)
        await fill(page, 'LAN address', '127.0.0.1')
        await field(page, 'Port').locator('input').fill(String(notFoundPort))
      },
      press: async (page: Page) => {
        await testButton(page).click()
        const running = drawer(page).getByRole('button', { name: 'Testing...' })
        await expect(running).toHaveClass(/is-loading/)
        await running.click({ force: true })
      },
      done: 'Target connection succeeded',
    },
    {
      what: 'toggle',
      url: '**/api/routes/*', method: 'PATCH',
      setUp: async (page: Page) => switchOf(page.locator('body'), 'Show disabled').click(),
      press: async (page: Page) => {
        const row = entry(page, 'existing')
        await switchOf(row, 'Enabled').click()
        await expect(row.locator('.el-switch[aria-busy="true"] .el-switch__action .is-loading')).toHaveCount(1)
        await switchOf(row, 'Disabled').click({ force: true })
      },
      done: 'Entry disabled',
    },
  ]) {
    test(c.what, async ({ page, request }) => {
      await createRoute(request, { name: 'existing' })
      const held = await holdCalls(page, c.url, c.method)
      await openConsole(page)
      await c.setUp(page)
      await c.press(page)
      held.release()
      await expect(notice(page, c.done)).toBeVisible()
      await page.waitForLoadState('networkidle')
      expect(held.count).toBe(1)
      await expect(page.locator('.el-message--error')).toHaveCount(0)
    })
  }
})

test.describe('a form opened fresh shows no messages', () => {
  test('after messages in an earlier opening', async ({ page }) => {
    await openConsole(page)
    await openForCreate(page)
    await fill(page, 'LAN address', 'nas')
    await save(page)
    await expect(drawer(page).locator('.el-form-item__error')).not.toHaveCount(0)
    await drawer(page).getByRole('button', { name: 'Cancel' }).click()
    await messageBox(page).getByRole('button', { name: 'Confirm' }).click()
    await openForCreate(page)
    await expect(drawer(page).locator('.el-form-item__error')).toHaveCount(0)
  })

  test('after a language switch', async ({ page }) => {
    await openConsole(page)
    await openForCreate(page)
    await fill(page, 'Entry name', 'typed')
    await drawer(page).getByRole('button', { name: 'Cancel' }).click()
    await messageBox(page).getByRole('button', { name: 'Confirm' }).click()
    await expect(drawer(page)).toBeHidden()
    await headerAction(page, 'locale', '中文')
    await headerAction(page, 'locale', 'EN')
    await openForCreate(page)
    await expect(field(page, 'Entry name').locator('input')).toHaveValue('')
    // A message of the kit's own shows once its check has run and the kit's
    // delay has passed; one left over from the switch or the filling would
    // have been set going before it, and so shows first.
    await fill(page, 'LAN address', 'nas')
    await expect(fieldError(page, 'LAN address')).toHaveText('Enter a private IP address, loopback address, or localhost.')
    await expect(drawer(page).locator('.el-form-item__error')).toHaveCount(1)
  })
})

test('a language switch rebuilds the rules: the kit\'s messages follow it, the service\'s keep theirs', async ({ page }) => {
  await openConsole(page)
  await openForCreate(page)
  await fill(page, 'Entry name', 'my--app')
  await fill(page, 'LAN address', '10.0.0.2')
  await save(page)
  await expect(fieldError(page, 'Entry name')).toHaveText('Enter a valid entry name')
  await fill(page, 'LAN address', '')
  await expect(fieldError(page, 'LAN address')).toHaveText('Enter a LAN address, such as 192.168.1.10.')
  // The drawer covers the header, so the switch is pressed from the page's side.
  await page.locator('.header-actions button', { hasText: /^(中文)$/ }).evaluate((b: HTMLElement) => b.click())
  await expect(drawer(page).getByRole('heading', { name: '添加转发规则' })).toBeVisible()
  await expect(fieldError(page, '局域网地址')).toHaveText('请输入局域网地址，如 192.168.1.10。')
  await expect(fieldError(page, '入口名称')).toHaveText('Enter a valid entry name')
  await expect(drawer(page).locator('.el-form-item__error')).toHaveCount(2)
})

test.describe('drawer width', () => {
  for (const [width, expected] of [[767, 767], [700, 700], [768, 680], [1280, 680]]) {
    test(`${width} px wide: ${expected} px`, async ({ page }) => {
      test.skip(isPhone(page), 'the width is set by the test')
      await page.setViewportSize({ width, height: 800 })
      await openConsole(page)
      await openForCreate(page)
      const box = await drawer(page).boundingBox()
      expect(Math.round(box?.width ?? 0)).toBe(expected)
    })
  }
})

test('closing by the overlay asks first', async ({ page }) => {
  test.skip(isPhone(page), 'the drawer covers a phone\'s whole width')
  await openConsole(page)
  await openForCreate(page)
  await fill(page, 'Entry name', 'typed')
  await page.mouse.click(100, 450)
  await expect(messageBox(page)).toContainText('You have unsaved changes. Close anyway?')
  await messageBox(page).getByRole('button', { name: 'Cancel' }).click()
  await expect(drawer(page)).toBeVisible()
  await expect(field(page, 'Entry name').locator('input')).toHaveValue('typed')
})

test.describe('failures of an edit\'s save keep the drawer open with their notice', () => {
  for (const [what, setUp, text] of [
    ['a rename to a name in use', async (p: Page) => fill(p, 'Entry name', 'taken'), 'This entry name is already in use.'],
    ['a client that is not the caller\'s', async (p: Page) => {
      await changeRouteList(p, (r) => (r.client_id = 'gone-peer'))
      await p.reload()
      await openForEdit(p, 'mine')
      await fill(p, 'Note', 'changed')
    }, 'This client cannot be used.'],
    ['a write call without identity', async (p: Page) => {
      await p.route('**/api/routes/*', (route) =>
        route.request().method() === 'PUT'
          ? route.fetch({ url: `${serviceURL}${new URL(route.request().url()).pathname}` }).then((r) => route.fulfill({ response: r }))
          : route.fallback())
      await fill(p, 'Note', 'changed')
    }, 'Authentication expired. Reopen the page.'],
  ] as const) {
    test(what, async ({ page, request }) => {
      await createRoute(request, { name: 'taken' })
      await createRoute(request, { name: 'mine' })
      await openConsole(page)
      await openForEdit(page, 'mine')
      await setUp(page)
      await save(page, 'Save changes')
      await expect(notice(page, text)).toBeVisible()
      await expect(drawer(page)).toBeVisible()
    })
  }
})

test('a target test that gets no reply: the failure alert and the generic notice', async ({ page }) => {
  await page.route('**/api/targets/test', (route) => route.abort('connectionreset'))
  await openConsole(page)
  await openForCreate(page)
  await fill(page, 'LAN address', '10.0.0.2')
  await testButton(page).click()
  const result = drawer(page).locator('.test-result')
  await expect(result).toContainText('Target connection failed')
  await expect(notice(page, 'Request failed. Please try again.')).toBeVisible()
  await expect(testButton(page)).toBeEnabled()
})

test('no clients: the warning in the drawer, and no client chosen', async ({ page, devices }) => {
  devices([])
  await openConsole(page)
  await openForCreate(page)
  await expect(drawer(page).locator('.el-alert', { hasText: 'No available clients' })).toBeVisible()
  await expect(field(page, 'Client').locator('.el-select')).not.toContainText('Test PC')
  await save(page)
  await expect(fieldError(page, 'Client')).toHaveText('Select a client')
})
