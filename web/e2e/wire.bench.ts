import type { Page } from '@playwright/test'
import { openConsole, removeAllRoutes, test } from './helpers'

// Bytes received for everything an open of the console loads (page, script,
// style sheet, icon, the two list calls), headers included, as Chromium
// counts them: a first open with an empty cache, then a second open in the
// same browser.
async function bytesOfOpen(page: Page): Promise<number> {
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Network.enable')
  let total = 0
  cdp.on('Network.loadingFinished', (event) => (total += event.encodedDataLength))
  await openConsole(page)
  await page.getByText('No entries yet').waitFor()
  // The icon of the empty list and late replies finish after the first draw.
  await page.waitForLoadState('networkidle')
  await cdp.detach()
  return total
}

test('bytes on the wire for a first and a second open', async ({ page, context, request }) => {
  test.skip(test.info().project.name !== 'desktop', 'measured once')
  await removeAllRoutes(request)
  const first = await bytesOfOpen(page)
  const second = await bytesOfOpen(await context.newPage())
  console.log(`bytes on the wire: first open ${first}, second open ${second}`)
})
