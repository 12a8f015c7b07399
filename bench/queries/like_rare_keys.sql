SELECT l_returnflag, l_shipmode, COUNT(*) AS lines, SUM(l_extendedprice) AS price
FROM read_parquet('@DATA@/lineitem.parquet')
WHERE l_comment LIKE '%comment 4242%'
GROUP BY l_returnflag, l_shipmode
ORDER BY l_returnflag, l_shipmode
