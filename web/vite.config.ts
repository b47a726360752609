import { defineConfig } from 'vitest/config';
import vue from '@vitejs/plugin-vue';

export default defineConfig({
  plugins: [vue()],
  build: { outDir: 'dist', emptyOutDir: true, reportCompressedSize: false },
  server: {
    // `npm run dev` against a server on this machine: TESSERY_URL=http://127.0.0.1:8080
    proxy: { '/api': { target: process.env.TESSERY_URL ?? 'http://127.0.0.1:8080', ws: true } },
  },
  test: { include: ['tests/**/*.test.ts'], environment: 'node' },
});
