// From an API failure to the text the user reads.
import { ApiError } from './api'
import type { MessageKey } from './messages'

export type Translate = (key: MessageKey, values?: Record<string, unknown>) => string

export const errorMessageKeys: Record<string, MessageKey> = {
  route_name_conflict: 'routeNameConflict',
  client_not_owned: 'clientNotOwned',
  client_unavailable: 'clientUnavailable',
  target_timeout: 'targetTimeout',
  tls_verification_failed: 'tlsVerificationFailed',
  target_unreachable: 'targetUnreachable',
  target_invalid: 'targetInvalid',
  validation_failed: 'validationFailed',
}

export const testResultMessageKeys: Record<string, MessageKey> = {
  client_unavailable: 'clientUnavailable',
  target_timeout: 'targetTimeout',
  tls_verification_failed: 'tlsVerificationFailed',
  target_unreachable: 'targetUnreachable',
  target_invalid: 'targetInvalid',
}

export const fieldMessageKeys: Record<string, MessageKey> = {
  route_name_invalid: 'nameInvalid',
  client_id_invalid: 'clientRequired',
  note_invalid: 'noteInvalid',
  scheme_invalid: 'schemeInvalid',
  tls_option_invalid: 'tlsOptionInvalid',
  target_invalid: 'targetInvalid',
  port_invalid: 'portInvalidField',
}

// The tables are plain objects: only their own keys count, so a code such
// as "constructor" finds no row.
function rowOf(table: Record<string, MessageKey>, code: unknown): MessageKey | undefined {
  return typeof code === 'string' && Object.hasOwn(table, code) ? table[code] : undefined
}

export function errorMessage(error: unknown, t: Translate): string {
  if (error instanceof ApiError) {
    if (error.status === 401) return t('authExpired')
    const key = rowOf(errorMessageKeys, error.code)
    if (key) return t(key)
  }
  return t('genericError')
}

export function fieldErrorsFrom(error: unknown, t: Translate): Record<string, string> {
  if (!(error instanceof ApiError) || !error.fields) return {}
  const out: Record<string, string> = {}
  for (const [field, code] of Object.entries(error.fields)) {
    out[field] = t(rowOf(fieldMessageKeys, code) ?? 'validationFailed')
  }
  return out
}

export function testResultMessage(code: string | undefined, t: Translate): string {
  return t(rowOf(testResultMessageKeys, code) ?? 'testFailed')
}

// The code a failed call leaves behind: only the service's errors have one.
export function errorCode(error: unknown): string | undefined {
  return error instanceof ApiError ? error.code : undefined
}
