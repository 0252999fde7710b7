// A game client we did not write, for the peer-to-peer end to end test
// (run with NODE_PATH at tests/node/node_modules):
//   stay <port>   a player (1.8.8, offline) that logs in at 127.0.0.1:<port>,
//                 answers the server's greeting, prints "chatted" once the
//                 server has answered, then stays until the link ends and
//                 prints what it saw as JSON
'use strict'
const [cmd, port] = process.argv.slice(2)
if (cmd !== 'stay') { console.error('usage: mc_player.js stay <port>'); process.exit(2) }
setTimeout(() => { console.error('player timed out'); process.exit(1) }, 120000).unref()
const mc = require('minecraft-protocol')
const seen = { loggedIn: false, chats: [], kick: null, error: null }
const client = mc.createClient({ host: '127.0.0.1', port: Number(port), username: 'Alex', version: '1.8.8', auth: 'offline' })
client.on('login', () => { seen.loggedIn = true })
client.on('chat', (p) => {
  const text = JSON.parse(p.message).text
  seen.chats.push(text)
  if (text === 'welcome from server') client.write('chat', { message: 'hello from client' })
  if (text === 'server got: hello from client') console.log('chatted')
})
client.on('kick_disconnect', (p) => { seen.kick = p.reason })
client.on('error', (e) => { seen.error = String(e) })
client.on('end', () => { console.log(JSON.stringify(seen)); process.exit(0) })
