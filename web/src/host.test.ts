import { describe, expect, it } from 'vitest'
import { hostProblem, isPrivateIPv4 } from './host'

describe('hostProblem', () => {
  it.each([
    ['http://192.168.1.10', 'protocol'],
    ['HTTPS://nas', 'protocol'],
    ['git+ssh://10.0.0.1', 'protocol'],
    ['192.168.1.10:8080', 'port'],
    ['localhost:80/admin', 'port'],
    ['10.0.0.1:443?x', 'port'],
    ['10.0.0.2.', 'trailing_dot'],
    ['localhost.', 'trailing_dot'],
    ['192.168. 1.10', 'whitespace'],
    [' 10.0.0.1', 'whitespace'],
    ['10.0.0.1\t', 'whitespace'],
    ['http://a b', 'whitespace'],
    ['nas', 'format'],
    ['203.0.113.5', 'format'],
    ['172.32.0.1', 'format'],
    ['010.0.0.1', 'format'],
    ['LOCALHOST', 'format'],
    ['', 'format'],
    ['10.0.0.1:', 'format'],
    ['localhost', undefined],
    ['127.0.0.1', undefined],
    ['172.16.5.4', undefined],
    ['fd00::1', undefined],
    ['::1', undefined],
    ['fe80::1', undefined],
    ['2001:db8::1', undefined],
    ['FD00::ABCD', undefined],
  ])('%j gives %s', (host, problem) => {
    expect(hostProblem(host)).toBe(problem)
  })

  it('reads anything that is not text as empty', () => {
    expect(hostProblem(undefined)).toBe('format')
    expect(hostProblem(42)).toBe('format')
  })
})

describe('isPrivateIPv4', () => {
  it.each([
    ['10.0.0.0', true],
    ['10.255.255.255', true],
    ['127.0.0.1', true],
    ['172.16.0.1', true],
    ['172.31.255.255', true],
    ['192.168.0.1', true],
    ['172.15.0.1', false],
    ['172.32.0.1', false],
    ['192.169.0.1', false],
    ['11.0.0.1', false],
    ['8.8.8.8', false],
    ['10.0.0.256', false],
    ['10.0.0', false],
    ['10.0.0.1.1', false],
    ['010.0.0.1', false],
    ['10.00.0.1', false],
    ['10.0.0.1000', false],
    ['10.0.0.', false],
    ['10.0.0.-1', false],
    ['10.0.0.1 ', false],
    ['0x0a.0.0.1', false],
  ])('%s is %s', (host, want) => {
    expect(isPrivateIPv4(host)).toBe(want)
  })
})
