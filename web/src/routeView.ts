// What the list derives from a route and the caller's clients, and its order.
import type { ClientRecord, RouteView } from './api'

export type SortColumn = 'name' | 'target' | 'note'
export type SortOrder = 'ascending' | 'descending' | null
export const sortColumns: readonly SortColumn[] = ['name', 'target', 'note']
export interface Sort {
  column: SortColumn
  order: SortOrder
}

// A click on a header: a new column starts ascending; the same one goes on
// to descending, then to the order received, then ascending again.
export function nextSort(current: Sort, column: SortColumn): Sort {
  if (current.column !== column || current.order === null) return { column, order: 'ascending' }
  return { column, order: current.order === 'ascending' ? 'descending' : null }
}

export function clientOf(route: RouteView, clients: ClientRecord[]): ClientRecord | undefined {
  return clients.find((c) => c.peer_id === route.client_id)
}

export function clientLabel(route: RouteView, client: ClientRecord | undefined): string {
  return client && client.name ? client.name : route.client_id
}

// A host and its port as one address. An IPv6 host goes in brackets: bare,
// its last group would read as the port (fd00::9abc:65535 is itself an
// address without one).
export function hostAndPort(host: string, port: number): string {
  return `${host.includes(':') ? `[${host}]` : host}:${port}`
}

export function sortKey(route: RouteView, column: SortColumn, clients: ClientRecord[]): string {
  switch (column) {
    case 'name':
      return route.name
    case 'target':
      return `${clientLabel(route, clientOf(route, clients))} ${route.host}:${route.port}`
    case 'note':
      return route.note ?? ''
  }
}

// Digits compare by value and case and accents do not count, in the
// browser's own locale rather than the console's language.
export function newCollator(): Intl.Collator {
  return new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })
}

// Sorted by key; routes with equal keys keep the order received, whichever
// the direction.
export function displayOrder<T>(list: T[], keyOf: (item: T) => string, order: SortOrder, collator: Intl.Collator): T[] {
  if (order === null) return list
  const sign = order === 'ascending' ? 1 : -1
  return list
    .map((item, position) => ({ item, position, key: keyOf(item) }))
    .sort((a, b) => {
      const byKey = collator.compare(a.key, b.key)
      return byKey === 0 ? a.position - b.position : byKey * sign
    })
    .map((pair) => pair.item)
}
