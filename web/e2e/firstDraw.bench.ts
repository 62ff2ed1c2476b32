import { createRoute, entries, removeAllRoutes, test } from './helpers'

// Navigation to the first drawn list with 1,000 routes, against an empty
// page of the same console as the yardstick, at the project's width.
test('first drawn list of 1,000 routes', async ({ page, request }) => {
  await removeAllRoutes(request)
  const firstDraw = async () => {
    const started = Date.now()
    await page.goto('/')
    await entries(page).first().or(page.getByText('No entries yet')).waitFor()
    await page.evaluate(() => new Promise(requestAnimationFrame))
    return Date.now() - started
  }
  const median = (xs: number[]) => xs.sort((a, b) => a - b)[2]
  const empty = []
  for (let i = 0; i < 5; i++) empty.push(await firstDraw())
  for (let i = 0; i < 1000; i++) {
    await createRoute(request, { name: `route-${String(i).padStart(4, '0')}`, host: `10.0.${i >> 8}.${i & 255}` })
  }
  const full = []
  for (let i = 0; i < 5; i++) full.push(await firstDraw())
  const width = page.viewportSize()?.width
  console.log(
    `first drawn list at ${width} px: empty ${median(empty)} ms, 1,000 routes ${median(full)} ms, ` +
      `ratio ${(median(full) / median(empty)).toFixed(2)}`,
  )
  await removeAllRoutes(request)
})
