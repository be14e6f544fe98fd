local b = blob(4)
b.writen(7, 'i')
b.seek(0)
local x = b.readn('i') + b[0]
