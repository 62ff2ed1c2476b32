// The kit's switch is a native checkbox (role "switch") that the kit sets to
// its new value in the click's own handler, and whose click it then cancels.
// For a click from the keyboard (Space on the box), the browser puts the
// box's old state back once the click is over: the switch shows the new
// value while the box, which is what a screen reader reads, holds the old
// one. Once each click on a switch is over, its box is set to what the
// switch shows.
export function keepSwitchBoxesInStep(page: Document) {
  page.addEventListener(
    'click',
    (event) => {
      const box = (event.target as Element).closest?.('.el-switch')?.querySelector<HTMLInputElement>('input.el-switch__input')
      if (box) setTimeout(() => (box.checked = box.getAttribute('aria-checked') === 'true'), 0)
    },
    true,
  )
}
