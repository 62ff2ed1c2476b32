// The console's only way to the service: JSON calls to the API of the page's
// own origin. The platform's ingress adds the caller's identity.

export interface RouteView {
  id: string
  name: string
  note?: string
  enabled: boolean
  client_id: string
  scheme: string
  host: string
  port: number
  tls_insecure_skip_verify?: boolean
  access_url?: string
  [other: string]: unknown
}

export interface ClientRecord {
  peer_id: string
  name: string
  model: string
  online: boolean
}

export interface RouteForm {
  name: string
  note: string
  scheme: 'http' | 'https'
  host: string
  port: number
  client_id: string
  tls_insecure_skip_verify: boolean
}

export type TestTarget = Pick<RouteForm, 'scheme' | 'host' | 'port' | 'client_id' | 'tls_insecure_skip_verify'>

export interface TestReply {
  ok: boolean
  code?: string
  status_code?: number
  elapsed_ms?: number
}

// A reply whose status is not 2xx.
export class ApiError extends Error {
  status: number
  code?: string
  fields?: Record<string, string>

  constructor(message: string, status: number, code?: string, fields?: Record<string, string>) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.code = code
    this.fields = fields
  }
}

interface RequestOptions {
  method?: string
  body?: unknown
  headers?: Record<string, string>
}

type Reply = Record<string, unknown>

// A body that is not a JSON object (an empty body, a proxy's error page)
// reads as an empty object.
async function parseBody(response: Response): Promise<Reply> {
  try {
    const value: unknown = await response.json()
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Reply) : {}
  } catch {
    return {}
  }
}

function textOrUndefined(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined
}

export async function request<T>(path: string, options: RequestOptions = {}): Promise<T> {
  const response = await fetch(path, {
    method: options.method ?? 'GET',
    headers: { 'Content-Type': 'application/json', ...options.headers },
    body: options.body === undefined ? undefined : JSON.stringify(options.body),
  })
  const reply = await parseBody(response)
  if (response.status < 200 || response.status > 299) {
    const fields = reply.fields !== null && typeof reply.fields === 'object' ? (reply.fields as Record<string, string>) : undefined
    throw new ApiError(textOrUndefined(reply.error) || 'request failed', response.status, textOrUndefined(reply.code), fields)
  }
  return reply as T
}

const routePath = (id: string) => `/api/routes/${encodeURIComponent(id)}`

export const api = {
  routes: () => request<{ routes: RouteView[] }>('/api/routes'),
  clients: () => request<{ clients: ClientRecord[]; current_peer_id?: string }>('/api/clients'),
  create: (form: RouteForm) => request<unknown>('/api/routes', { method: 'POST', body: form }),
  update: (id: string, form: RouteForm) => request<unknown>(routePath(id), { method: 'PUT', body: form }),
  toggle: (id: string, enabled: boolean) => request<unknown>(routePath(id), { method: 'PATCH', body: { enabled } }),
  remove: (id: string) => request<unknown>(routePath(id), { method: 'DELETE' }),
  test: (target: TestTarget) => request<TestReply>('/api/targets/test', { method: 'POST', body: target }),
}
