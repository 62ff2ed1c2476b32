import { describe, expect, it } from 'vitest'
import { ApiError } from './api'
import { errorCode, errorMessage, fieldErrorsFrom, testResultMessage, type Translate } from './errors'
import { enUS } from './messages'

const t: Translate = (key, values) =>
  enUS[key].replace(/\{(\w+)\}/g, (_, name: string) => String(values?.[name] ?? `{${name}}`))

describe('errorMessage', () => {
  it.each([
    ['401 whatever its code', new ApiError('x', 401, 'client_identity_required'), 'Authentication expired. Reopen the page.'],
    ['401 without code', new ApiError('request failed', 401), 'Authentication expired. Reopen the page.'],
    ['name conflict', new ApiError('x', 409, 'route_name_conflict'), 'This entry name is already in use.'],
    ['client not owned', new ApiError('x', 403, 'client_not_owned'), 'This client cannot be used.'],
    ['client unavailable', new ApiError('x', 503, 'client_unavailable'), 'The client is currently unavailable.'],
    ['timeout', new ApiError('x', 504, 'target_timeout'), 'The target connection timed out.'],
    ['tls', new ApiError('x', 502, 'tls_verification_failed'), 'HTTPS certificate verification failed.'],
    ['unreachable', new ApiError('x', 502, 'target_unreachable'), 'The target could not be reached.'],
    ['target invalid', new ApiError('x', 400, 'target_invalid'), 'Enter a private IP address, loopback address, or localhost.'],
    ['validation', new ApiError('x', 400, 'validation_failed'), 'Please check the form fields.'],
    ['not found', new ApiError('x', 404, 'not_found'), 'Request failed. Please try again.'],
    ['invalid request', new ApiError('x', 400, 'invalid_request'), 'Request failed. Please try again.'],
    ['clients unavailable', new ApiError('x', 503, 'clients_unavailable'), 'Request failed. Please try again.'],
    ['no code (not JSON)', new ApiError('request failed', 502), 'Request failed. Please try again.'],
    ['a code named like an object member', new ApiError('x', 400, 'constructor'), 'Request failed. Please try again.'],
    ['network failure', new TypeError('Failed to fetch'), 'Request failed. Please try again.'],
    ['not an error at all', 'boom', 'Request failed. Please try again.'],
  ])('%s', (_, error, want) => {
    expect(errorMessage(error, t)).toBe(want)
  })
})

describe('fieldErrorsFrom', () => {
  it.each([
    ['every field code', { name: 'route_name_invalid', client_id: 'client_id_invalid', note: 'note_invalid', scheme: 'scheme_invalid', tls_insecure_skip_verify: 'tls_option_invalid', host: 'target_invalid', port: 'port_invalid' },
      { name: 'Enter a valid entry name', client_id: 'Select a client', note: 'The note is too long.', scheme: 'The protocol is not supported.', tls_insecure_skip_verify: 'The HTTPS certificate option is invalid.', host: 'Enter a private IP address, loopback address, or localhost.', port: 'The port is invalid.' }],
    ['unknown code', { host: 'something_new' }, { host: 'Please check the form fields.' }],
  ])('%s', (_, fields, want) => {
    expect(fieldErrorsFrom(new ApiError('x', 400, 'validation_failed', fields), t)).toEqual(want)
  })

  it('is empty without fields or for other errors', () => {
    expect(fieldErrorsFrom(new ApiError('x', 400, 'validation_failed'), t)).toEqual({})
    expect(fieldErrorsFrom(new Error('x'), t)).toEqual({})
  })
})

describe('testResultMessage', () => {
  it.each([
    ['client_unavailable', 'The client is currently unavailable.'],
    ['target_timeout', 'The target connection timed out.'],
    ['tls_verification_failed', 'HTTPS certificate verification failed.'],
    ['target_unreachable', 'The target could not be reached.'],
    ['target_invalid', 'Enter a private IP address, loopback address, or localhost.'],
    ['client_not_owned', 'Target connection failed'],
    ['validation_failed', 'Target connection failed'],
    [undefined, 'Target connection failed'],
  ])('%s', (code, want) => {
    expect(testResultMessage(code, t)).toBe(want)
  })
})

it('keeps the code of service errors only', () => {
  expect(errorCode(new ApiError('x', 403, 'client_not_owned'))).toBe('client_not_owned')
  expect(errorCode(new TypeError('Failed to fetch'))).toBeUndefined()
})
