// A game server's status side and a status client we did not write:
//   node mc_status_peer.js serve            a server (status only) on a free loopback port; prints the port
//   node mc_status_peer.js status <host> <port>   the status that client reads, printed as JSON
'use strict'
const [cmd, host, port] = process.argv.slice(2)

if (cmd === 'serve') {
  const mc = require('minecraft-protocol')
  const server = mc.createServer({
    host: '127.0.0.1',
    port: 0,
    'online-mode': false,
    version: '1.20.1',
    maxPlayers: 20,
    favicon: 'data:image/png;base64,iVBORw0KGgo=',
    beforePing: (response) => {
      response.description = { text: '', translate: 'Kestrova ', extra: [{ text: 'test', color: 'gold' }, { text: ' server', bold: true }] }
      response.players = {
        max: 20,
        online: 2,
        sample: [
          { name: 'Steve', id: '8667ba71-b85a-4004-af54-457a9734eed7' },
          { name: 'Alex', id: 'ec561538-f3fd-461d-aff5-086b22154bce' }
        ]
      }
      return response
    }
  })
  server.on('listening', () => console.log(server.socketServer.address().port))
} else if (cmd === 'status') {
  const util = require('minecraft-server-util')
  util.status(host, Number(port), { timeout: 10000, enableSRV: false })
    .then((r) => {
      console.log(JSON.stringify({ version: r.version, players: r.players, motd: r.motd.clean, favicon: r.favicon }))
      process.exit(0)
    })
    .catch((e) => {
      console.error(String(e))
      process.exit(1)
    })
} else {
  console.error('usage: mc_status_peer.js serve | status <host> <port>')
  process.exit(2)
}
