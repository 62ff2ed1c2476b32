// The route form of the drawer: its values, its defaults and its rules.
import type { FormItemRule } from 'element-plus'
import type { ClientRecord, RouteForm, RouteView, TestTarget } from './api'
import type { Translate } from './errors'
import { hostProblem, hostProblemMessageKeys } from './host'

export const namePattern = /^[a-z0-9](?:[a-z0-9-]{0,30}[a-z0-9])?$/

// The device the console runs on when it is one of the caller's clients,
// else the first client, else none.
export function defaultClientID(currentPeerID: string, clients: ClientRecord[]): string {
  if (currentPeerID && clients.some((c) => c.peer_id === currentPeerID)) return currentPeerID
  return clients[0]?.peer_id ?? ''
}

export function isMissingClient(clientID: string, clients: ClientRecord[]): boolean {
  return clientID !== '' && !clients.some((c) => c.peer_id === clientID)
}

// The form's values for a route, or for a new one. The members keep this
// order: forms are compared by their JSON text.
export function formValues(route: RouteView | undefined, defaultClient: string): RouteForm {
  if (!route) {
    return { name: '', note: '', scheme: 'http', host: '', port: 80, client_id: defaultClient, tls_insecure_skip_verify: false }
  }
  return {
    name: route.name,
    note: route.note ?? '',
    scheme: route.scheme as RouteForm['scheme'],
    host: route.host,
    port: route.port,
    client_id: route.client_id,
    tls_insecure_skip_verify: route.tls_insecure_skip_verify === true,
  }
}

// What a save sends. The certificate option means something for HTTPS only:
// for HTTP it goes out false, while the form keeps the box's tick for a
// return to HTTPS.
export function formBody(form: RouteForm): RouteForm {
  return { ...form, port: Number(form.port), tls_insecure_skip_verify: form.scheme === 'https' && form.tls_insecure_skip_verify }
}

export function testBody(form: RouteForm): TestTarget {
  const { scheme, host, port, client_id, tls_insecure_skip_verify } = formBody(form)
  return { scheme, host, port, client_id, tls_insecure_skip_verify }
}

export const testedFields = ['scheme', 'host', 'port', 'client_id'] as const

export function routeFormRules(t: Translate): Record<string, FormItemRule[]> {
  const trigger = ['blur', 'change']
  return {
    name: [
      { required: true, message: t('nameRequired'), trigger },
      { pattern: namePattern, message: t('nameInvalid'), trigger },
    ],
    host: [
      { required: true, message: t('hostRequired'), trigger },
      {
        trigger,
        validator: (_rule, value, callback) => {
          const problem = hostProblem(value)
          callback(problem ? new Error(t(hostProblemMessageKeys[problem])) : undefined)
        },
      },
    ],
    port: [
      { required: true, message: t('portRequired'), trigger },
      { type: 'number', min: 1, max: 65535, message: t('portInvalid'), trigger },
    ],
    client_id: [{ required: true, message: t('clientRequired'), trigger }],
  }
}
