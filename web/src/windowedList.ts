import { computed, nextTick, onBeforeUnmount, onMounted, onUpdated, ref, type ComponentPublicInstance, type Ref } from 'vue'
import { useWindowVirtualizer } from '@tanstack/vue-virtual'

// A long list in the page's own scroll, drawn only where the window is: the
// rows in view and a few on either side, with empty space standing for the
// others so that the page keeps the list's whole height and the last row is
// reached by scrolling. A row focused from the keyboard is scrolled into view
// by the browser, which draws the rows after it, so Tab walks the whole list.
//
// `start` is the element the first row is drawn at; `gap` the space between
// rows that their own height leaves out; `overscan` how many rows are drawn
// beyond the window on either side: enough to hold the next row that Tab
// reaches before the page has drawn the frame that scrolls it in. Each drawn
// row gives its element to `measure` and carries `data-index` with its
// position in the list.
export function useWindowedList<T>(
  list: Ref<T[]>,
  keyOf: (item: T) => string,
  start: Ref<HTMLElement | undefined>,
  options: { estimate: number; gap?: number; overscan: number },
) {
  // Where the list begins in the page: below the header, the filter bar and
  // whatever else the layout or the language puts above it. No row is drawn
  // before it is known, so that the page's first frame holds the rows in
  // view rather than enough to fill a window from the top of the page.
  const offset = ref<number>()
  function place() {
    const element = start.value
    if (!element) return
    const top = Math.round(element.getBoundingClientRect().top + window.scrollY)
    if (top !== offset.value) offset.value = top
  }
  onMounted(place)
  onUpdated(place)
  window.addEventListener('resize', place)
  onBeforeUnmount(() => window.removeEventListener('resize', place))

  const virtualizer = useWindowVirtualizer(
    computed(() => ({
      count: list.value.length,
      estimateSize: () => options.estimate,
      gap: options.gap ?? 0,
      overscan: options.overscan,
      scrollMargin: offset.value ?? 0,
      getItemKey: (index: number) => keyOf(list.value[index]),
    })),
  )

  const rows = computed(() =>
    offset.value === undefined ? [] : virtualizer.value.getVirtualItems().map((row) => ({ ...row, item: list.value[row.index] })),
  )
  // The space for the rows not drawn, above and below those drawn.
  const before = computed(() => (rows.value.length === 0 ? 0 : rows.value[0].start - (offset.value ?? 0)))
  const after = computed(() => {
    const last = rows.value.at(-1)
    return last === undefined ? 0 : Math.max(0, virtualizer.value.getTotalSize() + (offset.value ?? 0) - last.end)
  })
  const measure = (element: Element | ComponentPublicInstance | null) => {
    if (element instanceof Element) virtualizer.value.measureElement(element)
  }

  // Moves the window to a row that may not be drawn, and ends once the page
  // has drawn it.
  const reveal = (index: number) =>
    new Promise<void>((resolve) => virtualizer.value.scrollToIndex(index, { align: 'auto', onSettled: () => resolve() })).then(() => nextTick())

  return { rows, before, after, measure, reveal }
}
