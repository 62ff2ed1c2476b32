import { createRoute, entries, isPhone, removeAllRoutes, test } from './helpers'

// The time from navigation to the first drawn list with 1,000 routes,
// against an empty list of the same console as the yardstick, at the
// project's width, two ways: the time of the first frame laid out after the
// first route (or the empty text) entered the page, as the page notes it;
// and the time until the test driver sees that route, which also waits for
// a page busy drawing the rows below.
test('first drawn list of 1,000 routes', async ({ page, request }) => {
  const shown = isPhone(page) ? '.mobile-route' : '.route-table tr.route-row'
  await page.addInitScript((selector) => {
    const seen = () => document.querySelector(`${selector}, .el-empty`)
    new MutationObserver((_, observer) => {
      if (!seen()) return
      observer.disconnect()
      // The frame that shows it, laid out.
      requestAnimationFrame(() => {
        document.body.getBoundingClientRect()
        ;(window as unknown as { firstDraw: number }).firstDraw = performance.now()
      })
    }).observe(document, { childList: true, subtree: true })
  }, shown)
  await removeAllRoutes(request)
  const painted: Record<string, number[]> = { empty: [], full: [] }
  const seen: Record<string, number[]> = { empty: [], full: [] }
  const firstDraw = async (list: string) => {
    const started = Date.now()
    await page.goto('/')
    await entries(page).first().or(page.getByText('No entries yet')).waitFor()
    await page.evaluate(() => new Promise(requestAnimationFrame))
    seen[list].push(Date.now() - started)
    const at = await page.waitForFunction(() => (window as unknown as { firstDraw?: number }).firstDraw)
    painted[list].push((await at.jsonValue()) as number)
  }
  const runs = 9
  const median = (xs: number[]) => xs.sort((a, b) => a - b)[(runs - 1) / 2]
  for (let i = 0; i < runs; i++) await firstDraw('empty')
  for (let i = 0; i < 1000; i++) {
    await createRoute(request, { name: `route-${String(i).padStart(4, '0')}`, host: `10.0.${i >> 8}.${i & 255}` })
  }
  for (let i = 0; i < runs; i++) await firstDraw('full')
  const width = page.viewportSize()?.width
  for (const [how, times] of [['drawn', painted], ['seen by the driver', seen]] as const) {
    const [empty, full] = [median(times.empty), median(times.full)]
    console.log(
      `first drawn list at ${width} px, ${how}: empty ${Math.round(empty)} ms, 1,000 routes ${Math.round(full)} ms, ` +
        `ratio ${(full / empty).toFixed(2)}`,
    )
  }
  await removeAllRoutes(request)
})
