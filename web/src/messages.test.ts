import { expect, it } from 'vitest'
import { enUS, languageTag, localeButtonText, localeFor, otherLocale, zhCN } from './messages'

it('has the same 78 keys in both catalogues', () => {
  expect(Object.keys(zhCN)).toHaveLength(78)
  expect(Object.keys(enUS).sort()).toEqual(Object.keys(zhCN).sort())
})

it('has no empty text', () => {
  for (const catalogue of [zhCN, enUS]) {
    for (const [key, text] of Object.entries(catalogue)) expect(text, key).not.toBe('')
  }
})

it.each([
  ['zh-TW', 'zh-CN'],
  ['zh', 'zh-CN'],
  ['ZH-cn', 'zh-CN'],
  ['en-GB', 'en-US'],
  ['fr-FR', 'en-US'],
  ['', 'en-US'],
  [undefined, 'en-US'],
])('browser language %s starts in %s', (language, want) => {
  expect(localeFor(language)).toBe(want)
})

it('switches between the two languages and names the other one', () => {
  expect(otherLocale('zh-CN')).toBe('en-US')
  expect(otherLocale('en-US')).toBe('zh-CN')
  expect(localeButtonText('zh-CN')).toBe('EN')
  expect(localeButtonText('en-US')).toBe('中文')
})

it('marks the texts of each language with its tag', () => {
  expect(languageTag('zh-CN')).toBe('zh-CN')
  expect(languageTag('en-US')).toBe('en')
})
