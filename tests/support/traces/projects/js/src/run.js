const { total } = require('./cart.js');
console.log(total(undefined));
