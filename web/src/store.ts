// The console's one store: the caller's routes and clients as the service
// last listed them, and whether those calls run or failed.
import { defineStore } from 'pinia'
import { api, type ClientRecord, type RouteView } from './api'

export const useDomainStore = defineStore('domain', {
  state: () => ({
    routes: [] as RouteView[],
    clients: [] as ClientRecord[],
    currentPeerID: '',
    loading: true,
    clientsLoading: true,
    clientsError: false,
    loadError: false,
  }),
  actions: {
    async refreshRoutes() {
      this.loading = true
      this.loadError = false
      try {
        const reply = await api.routes()
        this.routes = reply.routes ?? []
      } catch (error) {
        this.loadError = true
        throw error
      } finally {
        this.loading = false
      }
    },
    async refreshClients() {
      this.clientsLoading = true
      this.clientsError = false
      try {
        const reply = await api.clients()
        this.clients = reply.clients ?? []
        this.currentPeerID = reply.current_peer_id || ''
      } catch (error) {
        this.clientsError = true
        throw error
      } finally {
        this.clientsLoading = false
      }
    },
  },
})
