import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { createI18n } from 'vue-i18n'
import ElementPlus from 'element-plus'
import 'element-plus/dist/index.css'
import './style.css'
import App from './App.vue'
import { enUS, localeFor, zhCN } from './messages'
import { keepSwitchBoxesInStep } from './switchBoxes'

const app = createApp(App)
app.use(createPinia())
app.use(
  createI18n({
    legacy: false,
    locale: localeFor(navigator.language),
    fallbackLocale: 'zh-CN',
    messages: { 'zh-CN': zhCN, 'en-US': enUS },
  }),
)
app.use(ElementPlus)
app.mount('#app')
keepSwitchBoxesInStep(document)
