import { computed, onBeforeUnmount, ref, watch, type Ref, type WatchSource } from 'vue'

// A long list drawn a screenful first and a growing slice more after each
// painted frame, so that the first rows show without waiting for the last and the
// page keeps answering while the rest comes. Drawing starts again from a
// screenful whenever `rebuilt` changes (the rows' place was built anew:
// after a reload, a change of layout).
export function useProgressiveList<T>(list: Ref<T[]>, rebuilt: WatchSource, first = 12, step = 24) {
  const limit = ref(first)
  let frame = 0
  let task: ReturnType<typeof setTimeout> | undefined

  // The next slice waits for the frame that shows the current one.
  function drawMore() {
    if (frame !== 0 || task !== undefined || limit.value >= list.value.length) return
    frame = requestAnimationFrame(() => {
      frame = 0
      task = setTimeout(() => {
        task = undefined
        // Slices grow with what is drawn: each one makes the list built
        // so far draw again, so many small ones would cost more in all.
        limit.value += Math.max(step, Math.ceil(limit.value / 2))
        drawMore()
      })
    })
  }

  watch(rebuilt, () => {
    limit.value = first
    drawMore()
  })
  watch(() => list.value.length, drawMore, { immediate: true })
  onBeforeUnmount(() => {
    cancelAnimationFrame(frame)
    clearTimeout(task)
  })

  return computed(() => (list.value.length > limit.value ? list.value.slice(0, limit.value) : list.value))
}
