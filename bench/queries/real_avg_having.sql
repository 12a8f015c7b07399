SELECT l_suppkey, AVG(l_quantity) AS avg_qty, AVG(l_discount) * AVG(l_extendedprice) AS avg_saving,
       COUNT(*) AS lines
FROM read_parquet('@DATA@/lineitem.parquet')
GROUP BY l_suppkey
HAVING AVG(l_quantity) > 26.5
ORDER BY avg_qty DESC, l_suppkey
LIMIT 20
