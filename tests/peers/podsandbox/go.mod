module orvane/peers/podsandbox

go 1.22
