import { describe, expect, it } from 'vitest'
import type { ClientRecord, RouteView } from './api'
import { clientLabel, clientOf, displayOrder, hostAndPort, newCollator, nextSort, sortKey, type Sort, type SortOrder } from './routeView'

const route = (name: string, extra: Partial<RouteView> = {}): RouteView => ({
  id: name,
  name,
  enabled: true,
  client_id: 'peer-a',
  scheme: 'http',
  host: '10.0.0.1',
  port: 80,
  ...extra,
})

const clients: ClientRecord[] = [
  { peer_id: 'peer-a', name: 'Alpha', model: 'X1', online: true },
  { peer_id: 'peer-b', name: '', model: 'X2', online: false },
]

function namesIn(routes: RouteView[], order: SortOrder, column: 'name' | 'target' | 'note' = 'name') {
  return displayOrder(routes, (r) => sortKey(r, column, clients), order, newCollator()).map((r) => r.id)
}

describe('display order', () => {
  it.each([
    ['digits by value', [route('web10'), route('web2')], 'ascending', ['web2', 'web10']],
    ['digits by value, descending', [route('web2'), route('web10')], 'descending', ['web10', 'web2']],
    ['case alone keeps the order received', [route('Beta'), route('beta', { id: 'b2' })], 'ascending', ['Beta', 'b2']],
    ['in both directions', [route('Beta'), route('beta', { id: 'b2' })], 'descending', ['Beta', 'b2']],
    ['received the other way round', [route('beta'), route('Beta', { id: 'B2' })], 'descending', ['beta', 'B2']],
    ['cleared sort keeps the order received', [route('c'), route('a'), route('b')], null, ['c', 'a', 'b']],
  ] as const)('%s', (_, routes, order, want) => {
    expect(namesIn([...routes], order)).toEqual(want)
  })

  it('sorts by target on the whole key: client label, then host and port with numeric runs', () => {
    const routes = [
      route('r1', { host: '10.0.0.10' }),
      route('r2', { host: '10.0.0.9' }),
      route('r3', { client_id: 'peer-b', host: '10.0.0.1' }),
      route('r4', { host: '10.0.0.9', port: 8080 }),
    ]
    expect(namesIn(routes, 'ascending', 'target')).toEqual(['r2', 'r4', 'r1', 'r3'])
  })

  it('sorts by note with an absent note as empty text', () => {
    const routes = [route('r1', { note: 'b' }), route('r2'), route('r3', { note: 'a' })]
    expect(namesIn(routes, 'ascending', 'note')).toEqual(['r2', 'r3', 'r1'])
  })
})

describe('a click on a header', () => {
  it.each([
    ['the sorted column goes on to descending', { column: 'name', order: 'ascending' }, 'name', { column: 'name', order: 'descending' }],
    ['then to the order received', { column: 'name', order: 'descending' }, 'name', { column: 'name', order: null }],
    ['then ascending again', { column: 'name', order: null }, 'name', { column: 'name', order: 'ascending' }],
    ['another column starts ascending', { column: 'name', order: 'descending' }, 'note', { column: 'note', order: 'ascending' }],
    ['also after a cleared sort', { column: 'target', order: null }, 'name', { column: 'name', order: 'ascending' }],
  ] as const)('%s', (_, current, column, want) => {
    expect(nextSort(current as Sort, column)).toEqual(want)
  })
})

describe('client label', () => {
  it.each([
    ['named client', 'peer-a', 'Alpha'],
    ['client without a name', 'peer-b', 'peer-b'],
    ['missing client', 'peer-gone', 'peer-gone'],
  ])('%s', (_, clientID, want) => {
    const r = route('x', { client_id: clientID })
    expect(clientLabel(r, clientOf(r, clients))).toBe(want)
  })
})

describe('host and port', () => {
  it.each([
    ['an IPv4 address', '192.168.1.10', 5000, '192.168.1.10:5000'],
    ['a name', 'localhost', 3000, 'localhost:3000'],
    ['an IPv6 address, bracketed', 'fd00::9abc', 65535, '[fd00::9abc]:65535'],
    ['the IPv6 loopback', '::1', 80, '[::1]:80'],
  ])('%s', (_, host, port, want) => {
    expect(hostAndPort(host, port)).toBe(want)
  })
})
