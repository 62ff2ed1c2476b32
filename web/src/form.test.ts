import { describe, expect, it } from 'vitest'
import type { ClientRecord } from './api'
import { defaultClientID, formBody, formValues, isMissingClient, namePattern, testBody } from './form'

const clients: ClientRecord[] = [
  { peer_id: 'first', name: 'First', model: 'X', online: true },
  { peer_id: 'mine', name: 'Mine', model: 'X', online: false },
]

describe('defaultClientID', () => {
  it.each([
    ['the device the console runs on', 'mine', clients, 'mine'],
    ['the first client when the current device is not a client', 'other', clients, 'first'],
    ['the first client without a current device', '', clients, 'first'],
    ['none without clients', 'mine', [], ''],
  ])('%s', (_, current, list, want) => {
    expect(defaultClientID(current, list)).toBe(want)
  })
})

it('finds a missing client only for a non-empty ID', () => {
  expect(isMissingClient('', clients)).toBe(false)
  expect(isMissingClient('mine', clients)).toBe(false)
  expect(isMissingClient('gone', clients)).toBe(true)
})

describe('name pattern', () => {
  it.each([
    ['a', true],
    ['web-2', true],
    ['my--app', true],
    ['x'.repeat(32), true],
    ['x'.repeat(33), false],
    ['-web', false],
    ['web-', false],
    ['Web', false],
    ['we b', false],
    ['', false],
  ])('%s: %s', (name, ok) => {
    expect(namePattern.test(name)).toBe(ok)
  })
})

describe('formValues', () => {
  it('fills a new route with the defaults, members in order', () => {
    expect(JSON.stringify(formValues(undefined, 'mine'))).toBe(
      '{"name":"","note":"","scheme":"http","host":"","port":80,"client_id":"mine","tls_insecure_skip_verify":false}',
    )
  })

  it('copies a route, taking the TLS flag only when it is exactly true', () => {
    const base = { id: '1', name: 'nas', enabled: true, client_id: 'c', scheme: 'https', host: '10.0.0.2', port: 443 }
    expect(formValues({ ...base, note: 'n', tls_insecure_skip_verify: true }, 'x')).toEqual({
      name: 'nas', note: 'n', scheme: 'https', host: '10.0.0.2', port: 443, client_id: 'c', tls_insecure_skip_verify: true,
    })
    expect(formValues({ ...base, tls_insecure_skip_verify: 'true' as unknown as boolean }, 'x')).toMatchObject({
      note: '',
      tls_insecure_skip_verify: false,
    })
  })
})

describe('what a save and a test send', () => {
  const form = { ...formValues(undefined, 'mine'), host: '10.0.0.2', tls_insecure_skip_verify: true }
  it.each([
    ['http drops a kept certificate tick', 'http', false],
    ['https sends the tick', 'https', true],
  ] as const)('%s', (_, scheme, want) => {
    const typed = { ...form, scheme, port: '8080' as unknown as number }
    expect(formBody(typed)).toEqual({ ...typed, port: 8080, tls_insecure_skip_verify: want })
    expect(testBody(typed)).toEqual({ scheme, host: '10.0.0.2', port: 8080, client_id: 'mine', tls_insecure_skip_verify: want })
    expect(typed.tls_insecure_skip_verify).toBe(true)
  })
})
