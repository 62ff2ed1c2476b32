import { afterEach, describe, expect, it, vi } from 'vitest'
import { api, ApiError } from './api'

function reply(status: number, body: string) {
  return new Response(status === 204 ? null : body, { status })
}

describe('request', () => {
  afterEach(() => vi.unstubAllGlobals())

  function stub(status: number, body: string) {
    const fetch = vi.fn().mockResolvedValue(reply(status, body))
    vi.stubGlobal('fetch', fetch)
    return fetch
  }

  const form = { name: 'nas', note: '', scheme: 'http', host: '10.0.0.2', port: 80, client_id: 'pc', tls_insecure_skip_verify: false } as const
  const target = { scheme: 'https', host: '::1', port: 443, client_id: 'pc', tls_insecure_skip_verify: true } as const
  // Every call of the client, each with the route ID that needs encoding
  // where it takes one: method, path, content type and body all count.
  it.each([
    ['routes', () => api.routes(), 'GET', '/api/routes', undefined],
    ['clients', () => api.clients(), 'GET', '/api/clients', undefined],
    ['create', () => api.create(form), 'POST', '/api/routes', form],
    ['update', () => api.update('a/b?c', form), 'PUT', '/api/routes/a%2Fb%3Fc', form],
    ['toggle off', () => api.toggle('a/b?c', false), 'PATCH', '/api/routes/a%2Fb%3Fc', { enabled: false }],
    ['toggle on', () => api.toggle('#1', true), 'PATCH', '/api/routes/%231', { enabled: true }],
    ['remove', () => api.remove('a/b?c'), 'DELETE', '/api/routes/a%2Fb%3Fc', undefined],
    ['test', () => api.test(target), 'POST', '/api/targets/test', target],
  ] as const)('%s sends its method, encoded path, JSON type and body', async (_, call, method, url, body) => {
    const fetch = stub(200, '{}')
    await expect(call()).resolves.toEqual({})
    expect(fetch).toHaveBeenCalledTimes(1)
    const [sentURL, init] = fetch.mock.calls[0]
    expect(sentURL).toBe(url)
    expect(init.method).toBe(method)
    expect(init.headers).toEqual({ 'Content-Type': 'application/json' })
    expect(init.body === undefined ? undefined : JSON.parse(init.body)).toEqual(body)
  })

  it('takes the empty 204 reply to a delete as success', async () => {
    stub(204, '')
    await expect(api.remove('x')).resolves.toEqual({})
  })

  it.each([
    ['error with code and fields', 400, '{"code":"validation_failed","error":"invalid route configuration","fields":{"port":"port_invalid"}}',
      { message: 'invalid route configuration', status: 400, code: 'validation_failed', fields: { port: 'port_invalid' } }],
    ['a proxy page', 502, '<html>Bad gateway</html>', { message: 'request failed', status: 502, code: undefined, fields: undefined }],
    ['an empty body', 500, '', { message: 'request failed', status: 500, code: undefined, fields: undefined }],
    ['JSON that is no object', 503, '[1]', { message: 'request failed', status: 503, code: undefined, fields: undefined }],
  ])('raises ApiError for %s', async (_, status, body, want) => {
    stub(status, body)
    const error = await api.routes().catch((e: unknown) => e)
    expect(error).toBeInstanceOf(ApiError)
    expect(error).toMatchObject({ name: 'ApiError', ...want })
  })

  it('lets a network failure through as it is', async () => {
    vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new TypeError('Failed to fetch')))
    await expect(api.clients()).rejects.toBeInstanceOf(TypeError)
  })
})
