// WebCrypto where the page finds it, globalThis.crypto: Node 18 has it only as node:crypto's
// webcrypto (browsers and later Node have it global). Imported before the page's code.
import { webcrypto } from 'node:crypto';

if (!globalThis.crypto) globalThis.crypto = webcrypto;
