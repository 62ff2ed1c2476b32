import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// One script module and one style sheet under /assets/, named by content
// hash; the icon comes from public/.
export default defineConfig({
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    modulePreload: false,
    chunkSizeWarningLimit: 2048,
    reportCompressedSize: false,
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
})
