// An NBT reader and writer we did not write, for the C++ tests:
//   node nbt_peer.js dump <file>              strict uncompressed big-endian read, printed as JSON
//   node nbt_peer.js write-all-types <file>   a server list holding every tag type, uncompressed
//   node nbt_peer.js write-level <file> <name> a gzip-compressed level.dat with a nested LevelName
'use strict'
const fs = require('fs')
const zlib = require('zlib')
const nbt = require('prismarine-nbt')

const [cmd, file, arg] = process.argv.slice(2)

// JSON cannot carry -0, infinities or NaN: floats travel as their text.
function printable (tag) {
  switch (tag.type) {
    case 'float':
    case 'double':
      return { type: tag.type, value: Object.is(tag.value, -0) ? '-0' : String(tag.value) }
    case 'compound':
      return {
        type: 'compound',
        value: Object.entries(tag.value).map(([name, v]) => ({ name, ...printable(v) }))
      }
    case 'list':
      return {
        type: 'list',
        value: { type: tag.value.type, value: tag.value.value.map((v) => printable({ type: tag.value.type, value: v })) }
      }
    default:
      return tag
  }
}

const f = (v) => ({ type: 'float', value: v })
const d = (v) => ({ type: 'double', value: v })
const str = (v) => ({ type: 'string', value: v })
const byte = (v) => ({ type: 'byte', value: v })

function allTypes () {
  return {
    type: 'compound',
    name: 'root of everything',
    value: {
      aByte: byte(-128),
      aShort: { type: 'short', value: -32768 },
      anInt: { type: 'int', value: -2147483648 },
      aLong: { type: 'long', value: [-2147483648, 1] },
      floats: { type: 'list', value: { type: 'float', value: [-0, 1.401298464324817e-45, Infinity, -Infinity, 3.4028234663852886e38, 0.1] } },
      doubles: { type: 'list', value: { type: 'double', value: [-0, 5e-324, Infinity, -Infinity, 1.7976931348623157e308, 0.1] } },
      aFloat: f(-0),
      aDouble: d(-Infinity),
      bytes: { type: 'byteArray', value: [0, -1, 127, -128] },
      ints: { type: 'intArray', value: [0, -1, 2147483647, -2147483648] },
      longs: { type: 'longArray', value: [[0, 0], [-1, -1], [2147483647, -1]] },
      emptyInts: { type: 'intArray', value: [] },
      text: str('Привет, мир ✓'),
      nested: {
        type: 'list',
        value: {
          type: 'list',
          value: [
            { type: 'int', value: [1, 2, 3] },
            { type: 'list', value: [{ type: 'byte', value: [7] }] },
            { type: 'end', value: [] }
          ]
        }
      },
      servers: {
        type: 'list',
        value: {
          type: 'compound',
          value: [
            { name: str('Home'), ip: str('home.example:25570'), icon: str('iVBORw0KGgo='), acceptTextures: byte(1), hidden: byte(0) },
            { ip: str('second.example'), name: str('Second'), ratio: f(0.5), weights: { type: 'longArray', value: [[1, 2]] } }
          ]
        }
      },
      deep: {
        type: 'compound',
        value: { inner: { type: 'compound', value: { list: { type: 'list', value: { type: 'compound', value: [{}] } } } } }
      },
      trailer: byte(42)
    }
  }
}

function level (name) {
  return {
    type: 'compound',
    name: '',
    value: {
      Data: {
        type: 'compound',
        value: {
          version: { type: 'int', value: 19133 },
          WorldGenSettings: { type: 'compound', value: { seed: { type: 'long', value: [0, 42] } } },
          LevelName: str(name),
          Player: { type: 'compound', value: { Health: f(20) } }
        }
      }
    }
  }
}

function main () {
  switch (cmd) {
    case 'dump':
    {
      const root = nbt.parseUncompressed(fs.readFileSync(file), 'big')
      process.stdout.write(JSON.stringify({ name: root.name, ...printable(root) }) + '\n')
      break
    }
    case 'write-all-types':
      fs.writeFileSync(file, nbt.writeUncompressed(allTypes(), 'big'))
      break
    case 'write-level':
      fs.writeFileSync(file, zlib.gzipSync(nbt.writeUncompressed(level(arg), 'big')))
      break
    default:
      throw new Error('unknown command ' + cmd)
  }
}

main()
