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

  it('sends JSON with the content type on every call and an encoded route ID', async () => {
    const fetch = stub(204, '')
    await expect(api.remove('a/b?c')).resolves.toEqual({})
    expect(fetch).toHaveBeenCalledWith('/api/routes/a%2Fb%3Fc', {
      method: 'DELETE',
      headers: { 'Content-Type': 'application/json' },
      body: undefined,
    })
    stub(200, '{}')
    await api.toggle('x', false)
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
