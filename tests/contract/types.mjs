// Writes the TypeScript types of the contract's schemas (components.schemas of
// docs/openapi.yaml) to clients/js/contract.d.ts, which the client's declarations import.
//
//   node tests/contract/types.mjs           rewrites the file after a change of the contract
//   node tests/contract/types.mjs --check   fails when the file is not what the contract makes

import {readFileSync, writeFileSync} from 'node:fs';
import {fileURLToPath} from 'node:url';
import {parse} from 'yaml';

const source = fileURLToPath(new URL('../../', import.meta.url));
const contractPath = `${source}docs/openapi.yaml`;
const typesPath = `${source}clients/js/contract.d.ts`;

/** The TypeScript type of a JSON schema, as one expression. `indent` is the current line's. */
function typeOf(schema, indent) {
  if (schema.$ref) return schema.$ref.slice(schema.$ref.lastIndexOf('/') + 1);
  if (schema.oneOf) return schema.oneOf.map((s) => typeOf(s, indent)).join(' | ');
  if ('const' in schema) return JSON.stringify(schema.const);
  if (schema.enum) return schema.enum.map((v) => JSON.stringify(v)).join(' | ');
  switch (schema.type) {
    case 'string':
      return 'string';
    case 'integer':
    case 'number':
      return 'number';
    case 'boolean':
      return 'boolean';
    case 'null':
      return 'null';
    case 'array':
      return `${wrap(typeOf(schema.items, indent))}[]`;
    case 'object':
      return objectOf(schema, indent);
    default:
      throw new Error(`no TypeScript type for schema ${JSON.stringify(schema)}`);
  }
}

const wrap = (type) => (/[|&]/.test(type) ? `(${type})` : type);

function objectOf(schema, indent) {
  if (!schema.properties) {
    if (typeof schema.additionalProperties === 'object') {
      return `Record<string, ${typeOf(schema.additionalProperties, indent)}>`;
    }
    return 'Record<string, never>';
  }
  const required = new Set(schema.required ?? []);
  const inner = `${indent}  `;
  const lines = ['{'];
  for (const [name, member] of Object.entries(schema.properties)) {
    if (member.description) lines.push(`${inner}/** ${member.description} */`);
    const optional = required.has(name) ? '' : '?';
    lines.push(`${inner}${name}${optional}: ${typeOf(member, inner)};`);
  }
  lines.push(`${indent}}`);
  return lines.join('\n');
}

export function generate(contract) {
  const out = [
    '// Generated from docs/openapi.yaml by tests/contract/types.mjs: do not edit by hand.',
    `// The requests and replies of quovenkHost ${contract.info.version}.`,
    '',
  ];
  for (const [name, schema] of Object.entries(contract.components.schemas)) {
    if (schema.description) out.push(`/** ${schema.description} */`);
    const type = typeOf(schema, '');
    out.push(
        schema.type === 'object' && schema.properties ? `export interface ${name} ${type}` :
                                                        `export type ${name} = ${type};`);
    out.push('');
  }
  return out.join('\n');
}

const wanted = generate(parse(readFileSync(contractPath, 'utf8')));
if (process.argv.includes('--check')) {
  let current = '';
  try {
    current = readFileSync(typesPath, 'utf8');
  } catch {
    // Missing: reported below like any difference.
  }
  if (current !== wanted) {
    console.error(`${typesPath} is not what docs/openapi.yaml makes: run node ${
        fileURLToPath(import.meta.url)}`);
    process.exit(1);
  }
  console.log('contract.d.ts matches the contract');
} else {
  writeFileSync(typesPath, wanted);
}
