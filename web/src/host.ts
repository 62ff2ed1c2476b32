// The console's own check of a target host, before the service sees it. The
// service decides in the end; these catch the usual slips while typing.
import type { MessageKey } from './messages'

export type HostProblem = 'whitespace' | 'protocol' | 'trailing_dot' | 'port' | 'format'

export const hostProblemMessageKeys: Record<HostProblem, MessageKey> = {
  whitespace: 'hostWhitespaceInvalid',
  protocol: 'hostProtocolInvalid',
  trailing_dot: 'hostTrailingDotInvalid',
  port: 'hostPortInvalid',
  format: 'hostFormatInvalid',
}

const octet = /^(?:0|[1-9]\d{0,2})$/

export function isPrivateIPv4(value: string): boolean {
  const parts = value.split('.')
  if (parts.length !== 4 || !parts.every((p) => octet.test(p) && Number(p) <= 255)) return false
  const [a, b] = parts.map(Number)
  return a === 10 || a === 127 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168)
}

const ipv6Like = /^[0-9a-f:]*:[0-9a-f:]*$/i

export function hostProblem(value: unknown): HostProblem | undefined {
  const host = typeof value === 'string' ? value : ''
  if (/\s/.test(host)) return 'whitespace'
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(host)) return 'protocol'
  if (host.endsWith('.')) return 'trailing_dot'
  if (/^[^:\s/]+:\d+(?:[/?#].*)?$/.test(host)) return 'port'
  if (host !== 'localhost' && !isPrivateIPv4(host) && !ipv6Like.test(host)) return 'format'
  return undefined
}
